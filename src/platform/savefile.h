// Saving without ever leaving a half-written file under the target's name: the
// bytes go to a temporary file in the target's folder, which then replaces the
// target in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace kelprix {

class TStream;

// Calls `write` with a stream on a new temporary file beside `target`, flushes
// it to disk and renames it to `target`, replacing an existing file. On any
// failure the temporary file is removed and the error passes on (EFCreateError,
// EWriteError); an existing target is then untouched. A target that exists
// but is no regular file (a folder, FIFO, device) raises EFCreateError naming
// what it is, before anything is written.
//
// The temporary file is ".NAME.PID.N.tmp" (NAME the target's file name, PID
// our process id; a NAME too long for the folder's name limit with all that
// around it lends only its start). A process killed between writing and renaming leaves one
// behind; a later save of NAME removes those whose process no longer exists
// and that belong to the same user (POSIX systems).
void SaveFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write);

struct TSaveOptions {
  // When false, a file of the target's name is never replaced: the save
  // raises EFileExists, before writing when the file is there already, and at
  // the rename when another process created it meanwhile (the rename itself
  // refuses to replace, so there is no window between a check and the rename).
  bool replace = true;
  // The modification time the file gets before it appears under its name.
  std::optional<std::filesystem::file_time_type> modified;
};
void SaveFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write,
                        const TSaveOptions& options);

void SaveBytesAtomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                         const TSaveOptions& options = {});

}  // namespace kelprix
