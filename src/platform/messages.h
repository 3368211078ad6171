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

// Color manager.
inline constexpr const char* kColorDepthInvalid = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
inline constexpr const char* kSampleCountInvalid =
    "Sample count per pixel does not correspond to the given color scheme.";
inline constexpr const char* kSubsamplingInvalid = "Subsampling value is invalid. Allowed are 1, 2 and 4.";
inline constexpr const char* kVerticalSubsampling =
    "Vertical subsampling value must be <= horizontal subsampling value.";
inline constexpr const char* kIndexedConversion =
    "Conversion between indexed and non-indexed pixel formats is not supported.";
inline constexpr const char* kNoConverter = "Color conversion failed. Could not find a proper method.";
// Rows handed to the Color manager that are shorter than the pixels asked for.
inline constexpr const char* kConversionBuffer =
    "Color conversion failed. A row buffer holds %llu bytes, %llu are needed.";

// Common reader base.
inline constexpr const char* kReaderInvalidFormat = "Cannot load image. Invalid or unexpected %s image format.";
inline constexpr const char* kReaderInvalidColor = "Invalid color format in %s file.";
inline constexpr const char* kReaderStreamRead = "Stream read error in %s file.";
inline constexpr const char* kReaderNotSupported = "Cannot load image. %s not supported for %s files.";
inline constexpr const char* kReaderCompressionScheme = "The compression scheme is";
inline constexpr const char* kReaderCRC = "Cannot load image. CRC error found in %s file.";
inline constexpr const char* kReaderCompression = "Cannot load image. Compression error found in %s file.";
inline constexpr const char* kReaderExtraData = "Cannot load image. Extra compressed data found in %s file.";
inline constexpr const char* kReaderPalette = "Cannot load image. Palette in %s file is invalid.";
inline constexpr const char* kReaderCriticalChunk = "Cannot load PNG image. Unexpected but critical chunk detected.";
inline constexpr const char* kProgressPreparing = "Preparing...";
inline constexpr const char* kProgressLoading = "Loading data...";
inline constexpr const char* kProgressUpsampling = "Upsampling...";
inline constexpr const char* kProgressTransfering = "Transfering...";

// Reader format names ("Invalid or unexpected" first, then the other messages).
inline constexpr const char* kFormatAutodesk = "Autodesk";
inline constexpr const char* kFormatSGI = "sgi, bw or rgb(a)";
inline constexpr const char* kFormatTIFF = "TIF/TIFF";
inline constexpr const char* kFormatEPS = "EPS";
inline constexpr const char* kFormatPCX = "PCX or SCR";
inline constexpr const char* kFormatPCXShort = "PCX";
inline constexpr const char* kFormatPPM = "PBM, PGM or PPM";
inline constexpr const char* kFormatPPMShort = "PPM";
inline constexpr const char* kFormatPSD = "PSD or PDD";
inline constexpr const char* kFormatPSP = "PSP";
inline constexpr const char* kFormatPNG = "PNG";

}  // namespace kelprix::msg
