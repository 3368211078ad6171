// Memory for large pixel buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kelprix {

// An uninitialised buffer of `bytes` bytes. Buffers of several megabytes are
// offered to the system's transparent huge pages where it has them (Linux
// "madvise" mode): a 24-megapixel raster then takes a few dozen page faults
// instead of tens of thousands, which on virtual machines costs more than
// filling the pixels.
std::unique_ptr<uint8_t[]> AllocatePixelBuffer(size_t bytes);

// Offers the whole huge pages inside a block of `bytes` bytes at `data` to
// the system's transparent huge pages, as AllocatePixelBuffer does its own
// (blocks of several megabytes only). Best before the block's pages are
// first written.
void AdviseHugePages(void* data, size_t bytes);

// Gives the pages of bytes `from` .. `to` - 1 of `buffer` back to the
// system, when bytes 0 .. `from` - 1 have gone back before: their contents
// are lost (they read as zero), the memory stays usable. The page that holds
// byte `to` stays, and so does everything outside the buffer.
void ReleasePixelPages(uint8_t* buffer, size_t from, size_t to);

// Makes the pages of fresh buffers present, front to back, on a thread of its
// own while the caller starts filling them: the system clears new pages on
// the second processor instead of in the caller's page faults. The contents
// are never changed (pages already present are left alone), so the caller
// may write at any time. Ranges below a few megabytes, and systems without a
// way to populate pages for writing, are left to the page faults. The
// destructor stops the thread and waits for it.
class TPrefault {
 public:
  explicit TPrefault(std::initializer_list<std::pair<uint8_t*, size_t>> ranges);
  ~TPrefault();
  TPrefault(const TPrefault&) = delete;
  TPrefault& operator=(const TPrefault&) = delete;

 private:
  std::vector<std::pair<uint8_t*, size_t>> fRanges;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

}  // namespace kelprix
