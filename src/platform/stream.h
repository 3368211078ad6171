// Seekable byte streams: files and memory. Positions and sizes are 64-bit.
// Read() returns what it could get; ReadBuffer() demands all of it and raises
// EReadError otherwise. Picture readers do not call these directly: they read
// through TByteCursor (cursor.h), which bounds every access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelprix {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Returns the new position. Seeking before 0 raises EStreamError; seeking past
  // the end is allowed (as with files) and reads there return nothing.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() const = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count);
  void WriteBuffer(std::span<const uint8_t> bytes) { WriteBuffer(bytes.data(), bytes.size()); }

  // Reads consecutive bytes into several places, each filled in turn; returns
  // the count read, less than the pieces hold only at the end of the stream
  // or on a failure. Files do it in one system call per many pieces.
  using TPiece = std::pair<uint8_t*, size_t>;
  virtual size_t ReadPieces(std::span<const TPiece> pieces);

  // When the stream's bytes already lie in memory, the whole content; else empty.
  // Lets the cursor read memory streams without copying.
  virtual std::span<const uint8_t> MemoryView() const { return {}; }

 protected:
  // The text of the EWriteError WriteBuffer raises when a write comes short.
  virtual std::string WriteFailureText() const;
};

// A file opened for reading, or created for writing.
//
// fmOpenRead reads regular files only (through symlinks too): a FIFO, device,
// socket or folder raises EFOpenError naming what it is, found without
// opening it, so that a FIFO never blocks us waiting for a writer.
// fmCreate creates or truncates; fmCreateNew raises EFCreateError when
// anything of that name exists already.
//
// On POSIX systems a file opened for reading is read with positioned reads
// on its descriptor, without a library buffer between: a large Read goes
// from the system's cache straight into the caller's memory in one call.
class TFileStream : public TStream {
 public:
  enum class TMode { fmOpenRead, fmCreate, fmCreateNew };
  TFileStream(const std::filesystem::path& path, TMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  size_t ReadPieces(std::span<const TPiece> pieces) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() const override;

  // Flushes written data to the device; raises EWriteError on failure.
  void Flush(bool toDisk);

 protected:
  // Names the file and the system's reason ("No space left on device").
  std::string WriteFailureText() const override;

 private:
  void OpenForReading();
  [[noreturn]] void RaiseWriteFailure();

  std::FILE* fFile = nullptr;
#if !defined(_WIN32)
  // Reading: the descriptor and our own position (fFile stays null).
  int fFd = -1;
  int64_t fPos = 0;
  // Writing: bytes not yet handed to the device's write-back.
  size_t fUnsynced = 0;
#endif
  // Something written (or the file made) since the last flush to disk: a
  // second flush after it has nothing to do.
  bool fWrittenSinceSync = true;
  // The system's error of the last write or flush that failed.
  int fWriteErrno = 0;
  std::filesystem::path fPath;
};

// A growable in-memory stream that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : fData(std::move(bytes)) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(fData.size()); }
  std::span<const uint8_t> MemoryView() const override { return fData; }

  const std::vector<uint8_t>& Bytes() const { return fData; }
  std::vector<uint8_t> TakeBytes();
  void Reserve(size_t bytes) { fData.reserve(bytes); }
  void Clear();

 private:
  std::vector<uint8_t> fData;
  size_t fPos = 0;
};

// A read-only stream over bytes owned elsewhere (a caller's buffer, shared
// encoded data). The bytes must outlive the stream.
class TReadOnlyMemoryStream : public TStream {
 public:
  explicit TReadOnlyMemoryStream(std::span<const uint8_t> bytes) : fData(bytes) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(fData.size()); }
  std::span<const uint8_t> MemoryView() const override { return fData; }

 private:
  std::span<const uint8_t> fData;
  size_t fPos = 0;
};

// Reads a whole file into memory (used for small side files and tests).
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

}  // namespace kelprix
