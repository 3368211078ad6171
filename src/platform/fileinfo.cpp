/*
 * Classifies paths and open descriptors into TFileKind, turns a kind into the sentence used by
 * open and create errors, and reads a file's device and inode as its identity. None of these
 * lookups throws: a failed query becomes fkMissing or no identity.
 */
#include "platform/fileinfo.h"

#include <system_error>

#include "platform/messages.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace kelprix {

namespace fs = std::filesystem;

TFileKind FileKindOf(const fs::path& path) {
  // The error_code overload does not throw; on failure status reports none or not_found, and both
  // map to fkMissing below.
  std::error_code ec;
  switch (fs::status(path, ec).type()) {
    case fs::file_type::regular:
      return TFileKind::fkRegular;
    case fs::file_type::directory:
      return TFileKind::fkDirectory;
    case fs::file_type::fifo:
      return TFileKind::fkFifo;
    case fs::file_type::character:
      return TFileKind::fkCharacterDevice;
    case fs::file_type::block:
      return TFileKind::fkBlockDevice;
    case fs::file_type::socket:
      return TFileKind::fkSocket;
    case fs::file_type::none:
    case fs::file_type::not_found:
      return TFileKind::fkMissing;
    // Unknown types and any other value land here.
    default:
      return TFileKind::fkOther;
  }
}

#if !defined(_WIN32)
TFileKind FileKindOfDescriptor(int fd) {
  struct stat st;
  // A descriptor fstat cannot query, such as a closed one, is reported as missing.
  if (fstat(fd, &st) != 0) return TFileKind::fkMissing;
  if (S_ISREG(st.st_mode)) return TFileKind::fkRegular;
  if (S_ISDIR(st.st_mode)) return TFileKind::fkDirectory;
  if (S_ISFIFO(st.st_mode)) return TFileKind::fkFifo;
  if (S_ISCHR(st.st_mode)) return TFileKind::fkCharacterDevice;
  if (S_ISBLK(st.st_mode)) return TFileKind::fkBlockDevice;
  if (S_ISSOCK(st.st_mode)) return TFileKind::fkSocket;
  return TFileKind::fkOther;
}
#endif

const char* FileKindText(TFileKind kind) {
  switch (kind) {
    case TFileKind::fkMissing:
    case TFileKind::fkRegular:
      // Nothing more to say about these: the open or create error text stands on its own.
      return "";
    case TFileKind::fkDirectory:
      return msg::kIsFolder;
    case TFileKind::fkFifo:
      return msg::kIsFifo;
    case TFileKind::fkCharacterDevice:
      return msg::kIsCharacterDevice;
    case TFileKind::fkBlockDevice:
      return msg::kIsBlockDevice;
    case TFileKind::fkSocket:
      return msg::kIsSocket;
    case TFileKind::fkOther:
      // fkOther, and any value outside the enumeration, reach the generic sentence after the
      // switch.
      break;
  }
  return msg::kIsNotRegularFile;
}

std::optional<TFileId> FileIdOf(const fs::path& path) {
#if !defined(_WIN32)
  struct stat st;
  // stat follows symlinks, so two names of one file give equal identities.
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#else
  (void)path;
  // No identity here, so callers fall back to std::filesystem::equivalent.
  return std::nullopt;
#endif
}

}  // namespace kelprix
