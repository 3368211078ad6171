// Every fixed text the core can raise, defined once. Exception classes take their
// message from here; tests compare against these constants.
#pragma once

namespace kelprix::msg {

// Picture format registry.
inline constexpr const char* kUnknownExtension = "Unknown picture file extension (.%s)";
inline constexpr const char* kRegisterTwice = "Attempt to register %s twice.";

// Raster image.
inline constexpr const char* kInvalidPixelFormat = "Invalid pixel format";
inline constexpr const char* kCannotAssign = "Cannot assign a %s to a %s";
inline constexpr const char* kCannotSave = "Saving %s pictures is not supported.";

// Limits applied before any pixel allocation.
inline constexpr const char* kPictureTooLarge = "Picture too large: %u x %u pixels exceeds the limit of %llu pixels.";
inline constexpr const char* kPictureDimensionsInvalid = "Cannot load image. Invalid picture size %lld x %lld.";

// Streams and the bounded cursor.
inline constexpr const char* kFileOpenError = "Cannot open file \"%s\". %s";
inline constexpr const char* kFileCreateError = "Cannot create file \"%s\". %s";
inline constexpr const char* kReadError = "Stream read error";
inline constexpr const char* kWriteError = "Stream write error";
inline constexpr const char* kTruncated = "Unexpected end of file: %llu bytes needed at offset %llu, %llu left.";
inline constexpr const char* kSeekOutside = "Invalid file offset %llu (the file holds %llu bytes).";

// JPEG library.
inline constexpr const char* kJpegError = "JPEG error #%d";

// Windows bitmaps (.bmp, .dib, .rle).
inline constexpr const char* kBitmapInvalid = "Bitmap image is not valid";
inline constexpr const char* kBitmapHeaderSize = "Cannot load image. Unknown bitmap header size %u.";
inline constexpr const char* kBitmapBitCount = "Cannot load image. Bitmaps with %u bits per pixel are not supported.";
inline constexpr const char* kBitmapCompression =
    "Cannot load image. Bitmap compression %u is not supported with %u bits per pixel.";
inline constexpr const char* kBitmapPalette =
    "Cannot load image. The bitmap's palette of %u colours does not fit in the file.";
inline constexpr const char* kBitmapMasks = "Cannot load image. Invalid bitmap colour masks.";

// Icons.
inline constexpr const char* kIconInvalid = "Icon image is not valid";
inline constexpr const char* kIconNoImages = "Cannot load image. The icon file holds no images.";

// Pictures that another codec must decode (PNG inside icons and bitmaps).
inline constexpr const char* kEmbeddedUnsupported =
    "Cannot load image. %s data inside a %s file is not supported in this build.";

// Picture classes registered ahead of their readers.
inline constexpr const char* kReaderNotAvailable = "Cannot load image. %s files are not supported in this build.";

// Resampling (imaging).
inline constexpr const char* kResampleFilter = "Invalid resampling filter %d (filters are numbered 0 to 6).";
inline constexpr const char* kResampleRadius = "Invalid resampling radius %g.";

}  // namespace kelprix::msg
