// Batches of both front ends: the files that folders hold, which outputs an
// input may write, and a pool of workers whose results come back in input
// order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/fileinfo.h"

namespace kelprix {

// One file of a batch.
struct TBatchItem {
  std::filesystem::path file;
  // Below the output folder: the file's path below the folder it was found
  // in (or its bare name when it was named itself), as NAME.jpg.
  std::filesystem::path mirrored;
  int64_t bytes = 0;  // its size when listed, for the progress line
  std::string error;  // a folder that could not be read: the reason
};

struct TBatchList {
  std::vector<TBatchItem> items;
  // Entries in the folders that are not read: files whose extension no
  // picture class is registered for, and whatever is no regular file (a
  // FIFO, device, socket or dangling symlink).
  size_t unknownSkipped = 0;
  bool hasFolders = false;
};

// Lists the files to squeeze: each path that names no folder as it stands
// (also when it does not exist or has an unknown extension: the squeeze then
// says what is wrong), and for each folder the regular files directly in it,
// or with `recurse` every one below it, in byte order of their paths. Files
// with extensions the registry does not know, and entries that are no
// regular files, are counted, not listed. A folder that is `outDir` itself
// or lies below it (the outputs of an earlier run) is not entered. The
// registry must be filled.
TBatchList ListInputs(const std::vector<std::filesystem::path>& paths, bool recurse,
                      const std::optional<std::filesystem::path>& outDir);

// The workers to run when none are asked for: one per processor this
// process may use.
unsigned DefaultJobs();

// Runs `work(i)` for every i below `count` on `jobs` threads. An item whose
// `after` entry is an earlier index starts only when that item has finished
// (items that write the same output keep their order). `report(i)` is
// called on the calling thread for every i in increasing order, as soon as
// item i and all before it have finished, and sees everything `work(i)`
// wrote; while it waits, `idle` is called about ten times a second. `work`
// must not throw.
void RunInOrder(size_t count, unsigned jobs, const std::vector<std::optional<size_t>>& after,
                const std::function<void(size_t)>& work, const std::function<void(size_t)>& report,
                const std::function<void()>& idle);

// For each of `targets` (the output names of a batch's inputs, in input
// order), the earlier input with the same output name, if any: those run in
// order, so that the first takes the name whatever the number of workers.
// Names meet as the system finds them: through a symlinked folder, or with
// "." and "..", too.
std::vector<std::optional<size_t>> SameOutputOrder(const std::vector<std::filesystem::path>& targets);

// The files the command reads, known by identity (device and inode): no output
// may replace one of them, whatever name, symlink or hard link leads to it;
// --overwrite lets an output replace its own source only.
class TInputFiles {
 public:
  TInputFiles() = default;
  explicit TInputFiles(const std::vector<std::filesystem::path>& files);
  void Add(const std::filesystem::path& file);
  // True when `path` names one of the files added.
  bool Contains(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> fFiles;
  std::set<TFileId> fIds;
};

// Raises EFCreateError unless `target` may be written for `source`: it must
// never be another input file, it may be `source` itself only with
// `overwrite`, and without `overwrite`, when it receives JPEG data
// (`jpegData`), an existing file there must have a JPEG extension (.jpg .jpeg
// .jpe .jfif).
void CheckOutputTarget(const std::filesystem::path& target, const std::filesystem::path& source, bool jpegData,
                       const TInputFiles& inputs, bool overwrite);

// Writes `bytes` beside `source` as NAME.jpg. With `replace`, an existing
// NAME.jpg is replaced unless it is an input; otherwise, and when it is one,
// the first free name of NAME.jpg, NAME[1].jpg, ... is taken, by a rename
// that never replaces (another process taking a name first moves it on to the
// next). Never over an input file. Returns the name written.
std::filesystem::path SaveBeside(const std::filesystem::path& source, std::span<const uint8_t> bytes,
                                 const TInputFiles& inputs, bool replace);

}  // namespace kelprix
