// Saving without ever leaving a half-written file under the target's name: the
// bytes go to a temporary file in the target's folder, which then replaces the
// target in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace kelprix {

class TStream;

// Calls `write` with a stream on a new temporary file beside `target`, flushes
// it to disk and renames it to `target`, replacing an existing file. On any
// failure the temporary file is removed and the error passes on (EFCreateError,
// EWriteError); an existing target is then untouched.
void SaveFileAtomically(const std::filesystem::path& target, const std::function<void(TStream&)>& write);

void SaveBytesAtomically(const std::filesystem::path& target, std::span<const uint8_t> bytes);

}  // namespace kelprix
