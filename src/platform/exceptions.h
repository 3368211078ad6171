// Exception classes of the core. One base carries the message text; the named
// classes let callers and tests tell the kinds of failure apart:
//   EInvalidGraphic      the data is not a picture this class can read (corrupt,
//                        unsupported variant, over the size limits)
//   EReadError           the data ended early (truncation) or a read failed
//   EFOpenError/...      the file system refused us
//   EJPEGError           the JPEG library failed; carries the library's message code
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace kelprix {

#if defined(__GNUC__) || defined(__clang__)
#define KX_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KX_PRINTF_FORMAT(fmt_index, first_arg)
#endif

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) KX_PRINTF_FORMAT(1, 2);
std::string FormatV(const char* fmt, va_list args);

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

// The picture's size breaks the limits checked before allocating.
class EPictureTooLarge : public EInvalidGraphic {
 public:
  using EInvalidGraphic::EInvalidGraphic;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Raised by the bounded cursor: the file ended before the data it promised.
class ETruncatedData : public EReadError {
 public:
  using EReadError::EReadError;
};

class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A save that was told not to replace an existing file found one there.
class EFileExists : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

// A fatal error of the JPEG library: "JPEG error #<code>", followed, when
// given, by the library's own text of it ("JPEG error #42: Empty input file").
class EJPEGError : public Exception {
 public:
  explicit EJPEGError(int code);
  EJPEGError(int code, const std::string& libraryText);
  int Code() const { return fCode; }

 private:
  int fCode;
};

// PNG codec: one class per fault, each with its fixed text (messages.h).
#define KX_PNG_EXCEPTION(Name)    \
  class Name : public Exception { \
   public:                        \
    Name();                       \
    using Exception::Exception;   \
  };
KX_PNG_EXCEPTION(EPNGInvalidFileHeader)
KX_PNG_EXCEPTION(EPngUnexpectedEnd)
KX_PNG_EXCEPTION(EPNGIHDRNotFirst)
KX_PNG_EXCEPTION(EPNGUnknownCriticalChunk)
KX_PNG_EXCEPTION(EPngInvalidCRC)
KX_PNG_EXCEPTION(EPngInvalidIHDR)
KX_PNG_EXCEPTION(EPNGSizeExceeds)
KX_PNG_EXCEPTION(EPNGUnknownCompression)
KX_PNG_EXCEPTION(EPNGUnknownInterlace)
KX_PNG_EXCEPTION(EPNGInvalidPalette)
KX_PNG_EXCEPTION(EPNGNoImageData)
KX_PNG_EXCEPTION(EPNGMissingMultipleIDAT)
KX_PNG_EXCEPTION(EPNGHeaderNotPresent)
KX_PNG_EXCEPTION(EPNGOutMemory)
KX_PNG_EXCEPTION(EPNGInvalidNewSize)
#undef KX_PNG_EXCEPTION

// More chunks than we hold for one file.
class EPNGTooManyChunks : public Exception {
 public:
  explicit EPNGTooManyChunks(unsigned limit);
};

// zlib failed on the image data; the text ends with zlib's result (PngZlibResultText).
class EPNGZLIBError : public Exception {
 public:
  explicit EPNGZLIBError(int zlibResult);
};

// A palette index beyond the palette, or a copy between incompatible chunks.
class EPngError : public Exception {
 public:
  using Exception::Exception;
};

// zlib's result code as the PNG messages name it: "data error (-3)".
std::string PngZlibResultText(int zlibResult);

// The Color manager cannot describe or convert the samples it was given.
class EColorConversionError : public Exception {
 public:
  using Exception::Exception;
};

// A decoder met compressed data it cannot decode.
class EGraphicCompression : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace kelprix
