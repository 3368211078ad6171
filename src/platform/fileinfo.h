// What a path names on disk, learnt without opening it: a picture is read only
// from a regular file, since opening a FIFO waits for a writer and a device or
// socket is no picture; and which file it is, so that an output can be told
// apart from the inputs whatever names, symlinks or hard links lead to them.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelprix {

enum class TFileKind : uint8_t {
  fkMissing,  // nothing there, or nothing we may look at
  fkRegular,
  fkDirectory,
  fkFifo,
  fkCharacterDevice,
  fkBlockDevice,
  fkSocket,
  fkOther,
};

// The kind of what `path` names, following symlinks.
TFileKind FileKindOf(const std::filesystem::path& path);

#if !defined(_WIN32)
// The kind of an open file descriptor.
TFileKind FileKindOfDescriptor(int fd);
#endif

// The sentence that says what a path other than a regular file is ("It is a
// folder."), for the open and create errors; empty for fkRegular and fkMissing.
const char* FileKindText(TFileKind kind);

// A file's identity: same device and same inode is the same file.
struct TFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const TFileId&) const = default;
};

// The identity of the file `path` names, following symlinks; nothing when it
// does not exist or the system gives no identity (compare with
// std::filesystem::equivalent there).
std::optional<TFileId> FileIdOf(const std::filesystem::path& path);

}  // namespace kelprix
