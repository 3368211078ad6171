#include "platform/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/messages.h"

#if defined(_WIN32)
#include <io.h>
#define KX_FSEEK _fseeki64
#define KX_FTELL _ftelli64
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <climits>
#define KX_FSEEK fseeko
#define KX_FTELL ftello
#endif

namespace kelprix {

namespace {

#if defined(__linux__)
// Bytes written between two requests to start writing back to the device.
constexpr size_t kWritebackStep = size_t{8} << 20;
#endif

int64_t ResolveSeek(int64_t offset, TSeekOrigin origin, int64_t pos, int64_t size) {
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = pos;
      break;
    case TSeekOrigin::soEnd:
      base = size;
      break;
  }
  if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset))
    throw EStreamError(
        Format(msg::kSeekOutside, static_cast<unsigned long long>(base), static_cast<unsigned long long>(size)));
  return base + offset;
}

// Reads from bytes in memory at `pos`, moving `pos` on.
size_t ReadFromMemory(std::span<const uint8_t> data, size_t& pos, void* buffer, size_t count) {
  if (pos >= data.size()) return 0;
  const size_t n = std::min(count, data.size() - pos);
  std::memcpy(buffer, data.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace

size_t TStream::ReadPieces(std::span<const TPiece> pieces) {
  size_t done = 0;
  for (const auto& [data, count] : pieces) {
    const size_t n = Read(data, count);
    done += n;
    if (n < count) break;
  }
  return done;
}

void TStream::ReadBuffer(void* buffer, size_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(msg::kReadError);
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(WriteFailureText());
}

std::string TStream::WriteFailureText() const { return msg::kWriteError; }

// ---------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::filesystem::path& path, TMode mode) : fPath(path) {
  if (mode == TMode::fmOpenRead) {
    OpenForReading();
    return;
  }
  // "x": fail when the name exists (C11), so that nothing already there is
  // ever written into.
#if defined(_WIN32)
  fFile = _wfopen(path.c_str(), mode == TMode::fmCreateNew ? L"wbx" : L"wb");
#else
  fFile = std::fopen(path.c_str(), mode == TMode::fmCreateNew ? "wbx" : "wb");
#endif
  if (!fFile) throw EFCreateError(Format(msg::kFileCreateError, path.string().c_str(), std::strerror(errno)));
}

void TFileStream::OpenForReading() {
  const auto refuse = [this](TFileKind kind) {
    throw EFOpenError(Format(msg::kFileOpenError, fPath.string().c_str(), FileKindText(kind)));
  };
  // Asked before opening: opening a FIFO waits for a writer, and opening a
  // device can have effects of its own.
  const TFileKind kind = FileKindOf(fPath);
  if (kind != TFileKind::fkRegular && kind != TFileKind::fkMissing) refuse(kind);
#if defined(_WIN32)
  fFile = _wfopen(fPath.c_str(), L"rb");
  if (!fFile) throw EFOpenError(Format(msg::kFileOpenError, fPath.string().c_str(), std::strerror(errno)));
#else
  // The name may have been replaced since we looked: open without blocking
  // and ask the open file again.
  const int fd = open(fPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(Format(msg::kFileOpenError, fPath.string().c_str(), std::strerror(errno)));
  const TFileKind opened = FileKindOfDescriptor(fd);
  if (opened != TFileKind::fkRegular) {
    close(fd);
    refuse(opened);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fFd = fd;
#endif
}

TFileStream::~TFileStream() {
  if (fFile) std::fclose(fFile);
#if !defined(_WIN32)
  if (fFd >= 0) close(fFd);
#endif
}

size_t TFileStream::Read(void* buffer, size_t count) {
#if !defined(_WIN32)
  if (fFd >= 0) {
    // Reads what there is, up to `count` bytes; a short read is only the end
    // of the file or a failure.
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
      const ssize_t n = pread(fFd, out + done, count - done, static_cast<off_t>(fPos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      fPos += n;
    }
    return done;
  }
#endif
  return std::fread(buffer, 1, count, fFile);
}

size_t TFileStream::ReadPieces(std::span<const TPiece> pieces) {
#if !defined(_WIN32)
  if (fFd >= 0) {
    size_t done = 0;
    std::vector<iovec> vectors;
    for (size_t first = 0; first < pieces.size();) {
      // Up to IOV_MAX pieces a call; a short read goes on from where it stopped.
      vectors.clear();
      size_t wanted = 0;
      for (size_t i = first; i < pieces.size() && vectors.size() < IOV_MAX; ++i) {
        vectors.push_back({pieces[i].first, pieces[i].second});
        wanted += pieces[i].second;
      }
      const ssize_t n = preadv(fFd, vectors.data(), static_cast<int>(vectors.size()), static_cast<off_t>(fPos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done;
      fPos += n;
      done += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < wanted) {
        // Finish the piece the read stopped in, and the rest, one by one.
        size_t left = static_cast<size_t>(n), i = first;
        while (left >= pieces[i].second) left -= pieces[i++].second;
        const size_t more = Read(pieces[i].first + left, pieces[i].second - left);
        done += more;
        if (more < pieces[i].second - left) return done;
        first = i + 1;
        continue;
      }
      first += vectors.size();
    }
    return done;
  }
#endif
  return TStream::ReadPieces(pieces);
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  // A file opened for reading takes no writes.
  if (!fFile) return 0;
  const size_t written = std::fwrite(buffer, 1, count, fFile);
  if (written < count) fWriteErrno = errno;
  if (written) fWrittenSinceSync = true;
#if defined(__linux__)
  // Large files start going to the device while they are still written, so
  // that the flush to disk at the end of a save waits only for the rest.
  fUnsynced += written;
  if (fUnsynced >= kWritebackStep && std::fflush(fFile) == 0) {
    const off_t end = KX_FTELL(fFile);
    sync_file_range(fileno(fFile), end - static_cast<off_t>(fUnsynced), static_cast<off_t>(fUnsynced),
                    SYNC_FILE_RANGE_WRITE);
    fUnsynced = 0;
  }
#endif
  return written;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
#if !defined(_WIN32)
  if (fFd >= 0) {
    if (origin == TSeekOrigin::soCurrent && offset == 0) return fPos;
    fPos = ResolveSeek(offset, origin, fPos, Size());
    return fPos;
  }
#endif
  if (origin == TSeekOrigin::soCurrent && offset == 0) return KX_FTELL(fFile);
  const int64_t target = ResolveSeek(offset, origin, KX_FTELL(fFile), Size());
  if (KX_FSEEK(fFile, target, SEEK_SET) != 0) throw EStreamError(msg::kReadError);
  return target;
}

int64_t TFileStream::Size() const {
#if !defined(_WIN32)
  if (fFd >= 0) {
    struct stat st {};
    if (fstat(fFd, &st) != 0) throw EStreamError(msg::kReadError);
    return static_cast<int64_t>(st.st_size);
  }
#endif
  const int64_t pos = KX_FTELL(fFile);
  KX_FSEEK(fFile, 0, SEEK_END);
  const int64_t size = KX_FTELL(fFile);
  KX_FSEEK(fFile, pos, SEEK_SET);
  return size;
}

void TFileStream::Flush(bool toDisk) {
  if (!fFile) return;
  if (std::fflush(fFile) != 0) RaiseWriteFailure();
  if (!toDisk || !fWrittenSinceSync) return;
#if !defined(_WIN32)
  if (fsync(fileno(fFile)) != 0) RaiseWriteFailure();
#else
  if (_commit(_fileno(fFile)) != 0) RaiseWriteFailure();
#endif
  fWrittenSinceSync = false;
}

void TFileStream::RaiseWriteFailure() {
  fWriteErrno = errno;
  throw EWriteError(WriteFailureText());
}

std::string TFileStream::WriteFailureText() const {
  // A full disk often shows only when the library's buffer is flushed.
  return Format(msg::kFileWriteError, fPath.string().c_str(),
                fWriteErrno ? std::strerror(fWriteErrno) : msg::kWriteError);
}

// ---------------------------------------------------------------------------
// TMemoryStream

size_t TMemoryStream::Read(void* buffer, size_t count) { return ReadFromMemory(fData, fPos, buffer, count); }

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  if (fPos + count > fData.size()) fData.resize(fPos + count);
  std::memcpy(fData.data() + fPos, buffer, count);
  fPos += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  fPos = static_cast<size_t>(ResolveSeek(offset, origin, static_cast<int64_t>(fPos), Size()));
  return static_cast<int64_t>(fPos);
}

std::vector<uint8_t> TMemoryStream::TakeBytes() {
  fPos = 0;
  return std::move(fData);
}

void TMemoryStream::Clear() {
  fData.clear();
  fPos = 0;
}

// ---------------------------------------------------------------------------
// TReadOnlyMemoryStream

size_t TReadOnlyMemoryStream::Read(void* buffer, size_t count) { return ReadFromMemory(fData, fPos, buffer, count); }

size_t TReadOnlyMemoryStream::Write(const void*, size_t) { return 0; }

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  fPos = static_cast<size_t>(ResolveSeek(offset, origin, static_cast<int64_t>(fPos), Size()));
  return static_cast<int64_t>(fPos);
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  TFileStream file(path, TFileStream::TMode::fmOpenRead);
  const int64_t size = file.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  file.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace kelprix
