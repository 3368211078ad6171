#include "imaging/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "formats/registry.h"
#include "imaging/naming.h"
#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/messages.h"
#include "platform/savefile.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kelprix {

namespace fs = std::filesystem;

namespace {

bool KnownExtension(const fs::path& file) {
  return GetFileFormats().FindByExtension(ExtractExtension(file)) != nullptr;
}

bool HasJpegExtension(const fs::path& path) {
  const std::string ext = LowerCaseExtension(ExtractExtension(path));
  return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif";
}

bool SameFile(const fs::path& a, const fs::path& b) {
  const std::optional<TFileId> idA = FileIdOf(a), idB = FileIdOf(b);
  if (idA && idB) return *idA == *idB;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

int64_t ListedSize(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The picture files below `root`, in byte order of their paths. Folders are
// read one at a time so that one that cannot be read is reported and the
// others are still listed; symlinks to folders are not followed below the
// root (they can form loops), symlinks to files are.
void ListFolder(const fs::path& root, bool recurse, const std::optional<TFileId>& outDir, TBatchList& list) {
  std::vector<TBatchItem> found;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code kindError;
      const fs::file_status own = entry.symlink_status(kindError);
      if (fs::is_directory(own)) {
        if (!recurse) continue;
        // Outputs of an earlier run into a folder below the inputs.
        if (outDir && FileIdOf(entry.path()) == outDir) continue;
        pending.push_back(entry.path());
        continue;
      }
      // A symlink to a folder is not followed; FIFOs, devices, sockets and
      // symlinks that lead nowhere are no pictures, whatever their names:
      // they are counted with the files of unknown type, never opened.
      const fs::file_status kind = entry.status(kindError);
      if (fs::is_directory(kind)) continue;
      if (!fs::is_regular_file(kind) || !KnownExtension(entry.path())) {
        ++list.unknownSkipped;
        continue;
      }
      TBatchItem item;
      item.file = entry.path();
      item.mirrored = ChangeExt(entry.path().lexically_relative(root), ".jpg");
      item.bytes = ListedSize(entry.path());
      found.push_back(std::move(item));
    }
    if (ec) {
      TBatchItem item;
      item.file = folder;
      item.error = ec.message();
      found.push_back(std::move(item));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const TBatchItem& a, const TBatchItem& b) { return a.file.native() < b.file.native(); });
  for (TBatchItem& item : found) list.items.push_back(std::move(item));
}

}  // namespace

TBatchList ListInputs(const std::vector<fs::path>& paths, bool recurse, const std::optional<fs::path>& outDir) {
  TBatchList list;
  const std::optional<TFileId> outId = outDir ? FileIdOf(*outDir) : std::nullopt;
  for (const fs::path& path : paths) {
    if (FileKindOf(path) == TFileKind::fkDirectory) {
      list.hasFolders = true;
      ListFolder(path, recurse, outId, list);
      continue;
    }
    TBatchItem item;
    item.file = path;
    item.mirrored = ChangeExt(path.filename(), ".jpg");
    item.bytes = ListedSize(path);
    list.items.push_back(std::move(item));
  }
  return list;
}

std::vector<std::optional<size_t>> SameOutputOrder(const std::vector<fs::path>& targets) {
  std::vector<std::optional<size_t>> after(targets.size());
  std::map<fs::path, size_t> last;
  for (size_t i = 0; i < targets.size(); ++i) {
    std::error_code ec;
    const fs::path target = fs::absolute(targets[i], ec).lexically_normal();
    const fs::path folder = fs::weakly_canonical(target.parent_path(), ec);
    const fs::path key = ec ? target : folder / target.filename();
    if (const auto [it, fresh] = last.try_emplace(key, i); !fresh) {
      after[i] = it->second;
      it->second = i;
    }
  }
  return after;
}

TInputFiles::TInputFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) Add(file);
}

void TInputFiles::Add(const fs::path& file) {
  fFiles.push_back(file);
  if (const std::optional<TFileId> id = FileIdOf(file)) fIds.insert(*id);
}

bool TInputFiles::Contains(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (const std::optional<TFileId> id = FileIdOf(path)) return fIds.count(*id) != 0;
  return std::any_of(fFiles.begin(), fFiles.end(),
                     [&](const fs::path& file) { return fs::equivalent(file, path, ec); });
}

void CheckOutputTarget(const fs::path& target, const fs::path& source, bool jpegData, const TInputFiles& inputs,
                       bool overwrite) {
  if (inputs.Contains(target)) {
    // Recompressing a file in place is what --overwrite is for; replacing
    // another input would lose it before it is read (or after it was, with
    // its output pointing at a file that now holds something else).
    if (!SameFile(target, source)) throw EFCreateError(Format(msg::kOutputIsOtherInput, target.string().c_str()));
    if (!overwrite) throw EFCreateError(Format(msg::kOutputIsInput, target.string().c_str()));
  }
  if (overwrite) return;
  std::error_code ec;
  if (jpegData && fs::exists(fs::symlink_status(target, ec)) && !HasJpegExtension(target))
    throw EFCreateError(Format(msg::kOutputNotJpegName, target.string().c_str()));
}

unsigned DefaultJobs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunInOrder(size_t count, unsigned jobs, const std::vector<std::optional<size_t>>& after,
                const std::function<void(size_t)>& work, const std::function<void(size_t)>& report,
                const std::function<void()>& idle) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> finished(count, 0);
  std::atomic<size_t> next{0};
  // Items are taken in increasing order, so the one an item waits for has
  // been taken already and waits, if at all, only for an earlier one.
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      if (after[i]) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return finished[*after[i]] != 0; });
      }
      work(i);
      {
        std::lock_guard<std::mutex> g(lock);
        finished[i] = 1;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  const size_t workers = std::clamp<size_t>(jobs, 1, std::max<size_t>(count, 1));
  for (size_t t = 0; t < workers && count > 0; ++t) threads.emplace_back(worker);
  for (size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> g(lock);
    while (!changed.wait_for(g, std::chrono::milliseconds(100), [&] { return finished[i] != 0; })) {
      g.unlock();
      idle();
      g.lock();
    }
    g.unlock();
    report(i);
  }
  for (std::thread& t : threads) t.join();
}

fs::path SaveBeside(const fs::path& source, std::span<const uint8_t> bytes, const TInputFiles& inputs, bool replace) {
  if (replace) {
    const fs::path name = ChangeExt(source, ".jpg");
    if (!inputs.Contains(name)) {
      SaveBytesAtomically(name, bytes);
      return name;
    }
  }
  TSaveOptions options;
  options.replace = false;
  for (int attempt = 1;; ++attempt) {
    const fs::path name = NumberedJpegName(source, ".jpg");
    CheckOutputTarget(name, source, true, inputs, false);
    try {
      SaveBytesAtomically(name, bytes, options);
      return name;
    } catch (const EFileExists&) {
      if (attempt == 1000) throw;
    }
  }
}

}  // namespace kelprix
