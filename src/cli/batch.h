// Batches of the command line: the files that folders hold, where each
// output goes, and a pool of workers whose results come back in input order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelprix::cli {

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

}  // namespace kelprix::cli
