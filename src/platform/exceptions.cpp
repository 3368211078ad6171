/*
 * Builds the texts of the exception classes from the msg:: templates. FormatV renders printf-style
 * text into a 256-byte stack buffer first and only allocates when that is too short, sizing the
 * heap buffer from the first pass's count.
 */
#include "platform/exceptions.h"

#include <cstdio>
#include <vector>

#include "platform/messages.h"

namespace kelprix {

std::string FormatV(const char* fmt, va_list args) {
  va_list copy;
  // The first vsnprintf consumes its va_list, and the original is needed again for the second pass
  // below.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // An encoding failure leaves the template itself as the text rather than an empty message.
  if (n < 0) return fmt;
  // A 300-character result gives n = 300, not below 256, so a 301-byte buffer is filled below; n =
  // 40 returns here.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

EJPEGError::EJPEGError(int code) : Exception(Format(msg::kJpegError, code)), fCode(code) {}
// An empty library text falls back to the plain "#<code>" message instead of ending in an empty
// suffix.
EJPEGError::EJPEGError(int code, const std::string& libraryText)
    : Exception(libraryText.empty() ? Format(msg::kJpegError, code)
                                    : Format(msg::kJpegErrorWithText, code, libraryText.c_str())),
      fCode(code) {}

EPNGInvalidFileHeader::EPNGInvalidFileHeader() : Exception(msg::kPngInvalidFileHeader) {}
EPngUnexpectedEnd::EPngUnexpectedEnd() : Exception(msg::kPngUnexpectedEnd) {}
EPNGIHDRNotFirst::EPNGIHDRNotFirst() : Exception(msg::kPngIHDRNotFirst) {}
EPNGUnknownCriticalChunk::EPNGUnknownCriticalChunk() : Exception(msg::kPngUnknownCriticalChunk) {}
EPngInvalidCRC::EPngInvalidCRC() : Exception(msg::kPngInvalidCRC) {}
EPngInvalidIHDR::EPngInvalidIHDR() : Exception(msg::kPngInvalidIHDR) {}
EPNGSizeExceeds::EPNGSizeExceeds() : Exception(msg::kPngSizeExceeds) {}
EPNGUnknownCompression::EPNGUnknownCompression() : Exception(msg::kPngUnknownCompression) {}
EPNGUnknownInterlace::EPNGUnknownInterlace() : Exception(msg::kPngUnknownInterlace) {}
EPNGInvalidPalette::EPNGInvalidPalette() : Exception(msg::kPngInvalidPalette) {}
EPNGNoImageData::EPNGNoImageData() : Exception(msg::kPngNoImageData) {}
EPNGMissingMultipleIDAT::EPNGMissingMultipleIDAT() : Exception(msg::kPngMissingMultipleIDAT) {}
EPNGHeaderNotPresent::EPNGHeaderNotPresent() : Exception(msg::kPngHeaderNotPresent) {}
EPNGOutMemory::EPNGOutMemory() : Exception(msg::kPngOutMemory) {}
EPNGInvalidNewSize::EPNGInvalidNewSize() : Exception(msg::kPngInvalidNewSize) {}
EPNGTooManyChunks::EPNGTooManyChunks(unsigned limit) : Exception(Format(msg::kPngTooManyChunks, limit)) {}

std::string PngZlibResultText(int zlibResult) {
  // Codes -6..2 index the nine-entry table at 0..8; -3, for example, picks entry 3. Any other code
  // is formatted with its number.
  if (zlibResult >= -6 && zlibResult <= 2) return msg::kPngZlibResults[zlibResult + 6];
  return Format(msg::kPngZlibOtherResult, zlibResult);
}

EPNGZLIBError::EPNGZLIBError(int zlibResult)
    : Exception(std::string(msg::kPngZlibError) + PngZlibResultText(zlibResult)) {}

}  // namespace kelprix
