#include "platform/savefile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/messages.h"
#include "platform/stream.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelprix {

namespace fs = std::filesystem;

namespace {

unsigned long ProcessId() {
#if defined(_WIN32)
  return 0;
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// Bytes the temporary name adds to the borrowed NAME, at most: the leading
// dot, ".PID" and ".N" of up to 20 digits each, and ".tmp".
constexpr size_t kTemporaryNameExtra = 1 + 21 + 21 + 4;

// The longest file name the folder of `target` takes (255 bytes on most
// file systems).
size_t NameLimitBeside([[maybe_unused]] const fs::path& target) {
#if !defined(_WIN32)
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit > 0) return static_cast<size_t>(limit);
#endif
  return 255;
}

// The part of the target's name a temporary name borrows: all of it, or, when
// the whole would make the temporary name longer than the folder allows, its
// start (cut where no UTF-8 sequence is split). The target keeps its own name.
std::string BorrowedName(const fs::path& target) {
  std::string name = target.filename().string();
  const size_t limit = NameLimitBeside(target);
  const size_t room = limit > kTemporaryNameExtra + 1 ? limit - kTemporaryNameExtra : 1;
  if (name.size() <= room) return name;
  size_t cut = room;
  while (cut > 1 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

// ".NAME.PID.N.tmp" beside the target NAME: hidden, and naming the process
// that writes it so that another can tell when the writer has died.
fs::path TemporaryNameBeside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name(1, '.');
  name += BorrowedName(target);
  name += '.';
  name += std::to_string(ProcessId());
  name += '.';
  name += std::to_string(counter.fetch_add(1));
  name += ".tmp";
  return target.parent_path() / name;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

#if !defined(_WIN32)

// When `entry` is a temporary name of ours, the target name and writer's
// process id it carries.
bool ParseTemporaryName(const std::string& entry, std::string& target, unsigned long long& pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() < 1 + kSuffix.size() || entry[0] != '.' ||
      entry.compare(entry.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  const std::string body = entry.substr(1, entry.size() - 1 - kSuffix.size());  // NAME.PID.N
  const size_t counterDot = body.rfind('.');
  if (counterDot == std::string::npos || counterDot == 0) return false;
  const size_t pidDot = body.rfind('.', counterDot - 1);
  if (pidDot == std::string::npos || pidDot == 0) return false;
  const std::string pidText = body.substr(pidDot + 1, counterDot - pidDot - 1);
  if (!AllDigits(pidText) || !AllDigits(body.substr(counterDot + 1))) return false;
  target = body.substr(0, pidDot);
  pid = std::stoull(pidText);
  return true;
}

// A temporary file another run of ours left behind: a regular file of this
// user whose writer no longer exists (it was killed between writing and
// renaming). A process that exists, whoever owns it, keeps its file.
bool IsStale(const fs::path& file, unsigned long long pid) {
  if (pid == 0 || pid == ProcessId() || pid > static_cast<unsigned long long>(INT32_MAX)) return false;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Each folder is read once per process, on the first save into it; what it
// held of ours from dead writers is kept by target name and removed by the
// save of that name. Reading the folder on every save would make a batch
// into one folder quadratic.
class TStaleTemporaries {
 public:
  void RemoveFor(const fs::path& target) {
    std::error_code ec;
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::path folder = fs::absolute(parent, ec).lexically_normal();
    if (ec) return;
    std::vector<std::pair<fs::path, unsigned long long>> mine;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      auto [found, fresh] = fFolders.try_emplace(folder);
      if (fresh) Sweep(folder, found->second);
      auto range = found->second.equal_range(BorrowedName(target));
      for (auto it = range.first; it != range.second; ++it) mine.push_back(it->second);
      found->second.erase(range.first, range.second);
    }
    // Checked again: the process id may have been given to a new process.
    for (const auto& [file, pid] : mine)
      if (IsStale(file, pid)) fs::remove(file, ec);
  }

 private:
  using TByTarget = std::multimap<std::string, std::pair<fs::path, unsigned long long>>;

  static void Sweep(const fs::path& folder, TByTarget& stale) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path file = it->path();
      std::string target;
      unsigned long long pid = 0;
      if (ParseTemporaryName(file.filename().string(), target, pid) && IsStale(file, pid))
        stale.emplace(target, std::make_pair(file, pid));
    }
  }

  std::mutex fMutex;
  std::map<fs::path, TByTarget> fFolders;
};

#endif

void RemoveStaleTemporaries([[maybe_unused]] const fs::path& target) {
#if !defined(_WIN32)
  static TStaleTemporaries stale;
  stale.RemoveFor(target);
#endif
}

// A new temporary file beside `target`. Never one that exists already: a name
// left by a dead process with our id is passed over, not written into.
std::unique_ptr<TFileStream> CreateTemporary(const fs::path& target, fs::path& temp) {
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    temp = TemporaryNameBeside(target);
    try {
      return std::make_unique<TFileStream>(temp, TFileStream::TMode::fmCreateNew);
    } catch (const EFCreateError& e) {
      std::error_code ec;
      if (attempt < kAttempts && fs::exists(fs::symlink_status(temp, ec))) continue;
      // Report the name the user asked for, not our temporary one.
      std::string text = e.what();
      if (const size_t at = text.find(temp.string()); at != std::string::npos)
        text.replace(at, temp.string().size(), target.string());
      temp.clear();
      throw EFCreateError(text);
    }
  }
}

[[noreturn]] void RaiseExists(const fs::path& target) {
  throw EFileExists(Format(msg::kFileCreateError, target.string().c_str(), msg::kFileExistsAlready));
}

// Renames `from` to `to` unless something exists under `to`, in one step:
// a check before a plain rename would leave a moment in which another
// process's file could appear and be replaced. Returns false when `to`
// exists; `ec` holds any other failure.
bool RenameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
#if defined(_WIN32)
  // The C library's rename on Windows never replaces an existing file.
  if (_wrename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST || errno == EACCES) {
    std::error_code gone;
    if (fs::exists(fs::symlink_status(to, gone))) return false;
  }
  ec.assign(errno, std::generic_category());
  return true;
#else
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Other errors but these are real; these say the file system cannot do it.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    ec.assign(errno, std::generic_category());
    return true;
  }
#endif
  // A hard link fails when the name is taken, atomically; then the
  // temporary name goes.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // File systems without hard links: the best that remains is to look first.
  std::error_code probe;
  if (fs::exists(fs::symlink_status(to, probe))) return false;
  fs::rename(from, to, ec);
  return true;
#endif
}

}  // namespace

void SaveFileAtomically(const fs::path& target, const std::function<void(TStream&)>& write) {
  SaveFileAtomically(target, write, TSaveOptions{});
}

void SaveFileAtomically(const fs::path& target, const std::function<void(TStream&)>& write,
                        const TSaveOptions& options) {
  // A rename would replace a FIFO or device node with our file, and the
  // fallback below would delete an empty folder.
  if (const TFileKind kind = FileKindOf(target); kind != TFileKind::fkRegular && kind != TFileKind::fkMissing)
    throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), FileKindText(kind)));
  std::error_code probe;
  if (!options.replace && fs::exists(fs::symlink_status(target, probe))) RaiseExists(target);
  RemoveStaleTemporaries(target);
  fs::path temp;
  try {
    std::unique_ptr<TFileStream> out = CreateTemporary(target, temp);
    try {
      write(*out);
      out->Flush(true);
    } catch (const EWriteError& e) {
      // A full disk or a quota: name the file the user asked for, not our
      // temporary one, with the system's reason.
      std::string text = e.what();
      if (const size_t at = text.find(temp.string()); at != std::string::npos)
        text.replace(at, temp.string().size(), target.string());
      throw EWriteError(text);
    }
    out.reset();
    std::error_code ec;
    if (options.modified) {
      fs::last_write_time(temp, *options.modified, ec);
      if (ec) throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), ec.message().c_str()));
    }
    if (!options.replace) {
      if (!RenameNoReplace(temp, target, ec)) RaiseExists(target);
      if (ec) throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), ec.message().c_str()));
      return;
    }
    fs::rename(temp, target, ec);
    if (ec) {
      // Some file systems refuse to rename over an existing file. Only then
      // is the target removed first: never when our temporary file is gone,
      // and never a directory of the target's name, not even an empty one.
      const std::error_code renameError = ec;
      std::error_code gone;
      if (!fs::exists(temp, gone) || fs::is_directory(fs::symlink_status(target, gone)))
        throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), renameError.message().c_str()));
      fs::remove(target, ec);
      fs::rename(temp, target, ec);
      if (ec) throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), ec.message().c_str()));
    }
  } catch (...) {
    std::error_code ignored;
    if (!temp.empty()) fs::remove(temp, ignored);
    throw;
  }
}

void SaveBytesAtomically(const fs::path& target, std::span<const uint8_t> bytes, const TSaveOptions& options) {
  SaveFileAtomically(
      target, [&](TStream& out) { out.WriteBuffer(bytes); }, options);
}

}  // namespace kelprix
