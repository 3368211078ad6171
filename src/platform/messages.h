// Every fixed text the core can raise, defined once. Exception classes take their
// message from here; tests compare against these constants.
#pragma once

namespace kelprix::msg {

// Picture format registry.
inline constexpr const char* kUnknownExtension = "Unknown picture file extension (.%s)";
// The open dialog's entry that offers the formats beyond the fixed table.
inline constexpr const char* kFurtherFormats = "More formats";
inline constexpr const char* kRegisterTwice = "Attempt to register %s twice.";

// Raster image.
inline constexpr const char* kInvalidPixelFormat = "Invalid pixel format";
inline constexpr const char* kCannotAssign = "Cannot assign a %s to a %s";
inline constexpr const char* kCannotSave = "Saving %s pictures is not supported.";
inline constexpr const char* kRowsNotFilled = "The picture's rows were not all read.";

// Limits applied before any pixel allocation.
inline constexpr const char* kPictureTooLarge = "Picture too large: %u x %u pixels exceeds the limit of %llu pixels.";
inline constexpr const char* kTileTooLarge = "Tile too large: %u x %u pixels exceeds the limit of %llu pixels.";
inline constexpr const char* kPictureDimensionsInvalid = "Cannot load image. Invalid picture size %lld x %lld.";

// Streams and the bounded cursor.
inline constexpr const char* kFileOpenError = "Cannot open file \"%s\". %s";
inline constexpr const char* kFileCreateError = "Cannot create file \"%s\". %s";
// A write that failed: the file and the system's reason.
inline constexpr const char* kFileWriteError = "Cannot write file \"%s\". %s";
inline constexpr const char* kReadError = "Stream read error";
inline constexpr const char* kWriteError = "Stream write error";
inline constexpr const char* kTruncated = "Unexpected end of file: %llu bytes needed at offset %llu, %llu left.";
inline constexpr const char* kSeekOutside = "Invalid file offset %llu (the file holds %llu bytes).";

// JPEG library.
inline constexpr const char* kJpegError = "JPEG error #%d";
// A load's failure: the code's text, then the library's own message.
inline constexpr const char* kJpegErrorWithText = "JPEG error #%d: %s";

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

// PNG codec.
inline constexpr const char* kPngInvalidFileHeader =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
    "header. This file may be corruped, try obtaining it again.";
inline constexpr const char* kPngUnexpectedEnd =
    "This \"Portable Network Graphics\" image is invalid because the decoder found an unexpected end of the file.";
inline constexpr const char* kPngIHDRNotFirst =
    "This \"Portable Network Graphics\" image is not supported or it might be invalid.\r\n(IHDR chunk is not the "
    "first)";
inline constexpr const char* kPngUnknownCriticalChunk =
    "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded.";
inline constexpr const char* kPngInvalidCRC =
    "This \"Portable Network Graphics\" image is not valid because it contains invalid pieces of data (crc error)";
inline constexpr const char* kPngInvalidIHDR =
    "The \"Portable Network Graphics\" image could not be loaded because one of its main piece of data (ihdr) "
    "might be corrupted";
inline constexpr const char* kPngSizeExceeds =
    "This \"Portable Network Graphics\" image is not supported because either it's width or height exceeds the "
    "maximum size, which is 65535 pixels length.";
inline constexpr const char* kPngUnknownCompression =
    "This \"Portable Network Graphics\" image is encoded with an unknown compression scheme which could not be "
    "decoded.";
inline constexpr const char* kPngUnknownInterlace =
    "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded.";
inline constexpr const char* kPngInvalidPalette =
    "The \"Portable Network Graphics\" image contains an invalid palette.";
inline constexpr const char* kPngNoImageData = "This \"Portable Network Graphics\" image contains no data.";
inline constexpr const char* kPngMissingMultipleIDAT =
    "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
inline constexpr const char* kPngZlibError =
    "Could not decompress the image because it contains invalid compressed data.\r\n Description: ";
inline constexpr const char* kPngHeaderNotPresent =
    "This operation is not valid because the current image contains no valid header.";
inline constexpr const char* kPngOutMemory =
    "Some operation could not be performed because the system is out of resources. Close some windows and try "
    "again.";
inline constexpr const char* kPngInvalidNewSize = "The new size provided for image resizing is invalid.";
inline constexpr const char* kPngNoSuchPaletteEntry = "There is no such palette entry.";
inline constexpr const char* kPngIncompatibleChunks = "The chunks must be compatible to be assigned.";
// Our own cap on the chunks one file may make us hold.
inline constexpr const char* kPngTooManyChunks =
    "This \"Portable Network Graphics\" image is not supported because it holds more than %u chunks.";
// zlib result codes -6 .. 2 as the PNG messages name them.
inline constexpr const char* kPngZlibResults[] = {"incompatible version (-6)",
                                                  "buffer error (-5)",
                                                  "insufficient memory (-4)",
                                                  "data error (-3)",
                                                  "stream error (-2)",
                                                  "file error (-1)",
                                                  "(0)",
                                                  "stream end (1)",
                                                  "need dictionary (2)"};
inline constexpr const char* kPngZlibOtherResult = "(%d)";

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
inline constexpr const char* kFormatDCX = "DCX";
inline constexpr const char* kFormatPPM = "PBM, PGM or PPM";
inline constexpr const char* kFormatPPMShort = "PPM";
inline constexpr const char* kFormatPSD = "PSD or PDD";
inline constexpr const char* kFormatPSP = "PSP";
inline constexpr const char* kFormatPNG = "PNG";
inline constexpr const char* kFormatWebP = "WebP";
inline constexpr const char* kFormatHEIF = "HEIF or AVIF";
inline constexpr const char* kFormatJXL = "JPEG XL";

// Decoders: deflate, CCITT fax, JPEG-in-TIFF, ThunderScan, LZW.
inline constexpr const char* kLZ77Error = "LZ77 decompression error.";
inline constexpr const char* kTiffJpegBogusTables = "Bogus JPEG tables field.";
inline constexpr const char* kTiffJpegStripSize = "Improper JPEG strip/tile size.";
inline constexpr const char* kTiffJpegComponents = "Improper JPEG component count.";
inline constexpr const char* kTiffJpegPrecision = "Improper JPEG data precision.";
inline constexpr const char* kTiffJpegSampling = "Improper JPEG sampling factors.";
inline constexpr const char* kTiffJpegSamplingDiffers =
    "The JPEG data's sampling factors differ from the YCbCrSubSampling tag; the data's are used.";
inline constexpr const char* kTiffJpegFractional = "Fractional JPEG scanline unsupported.";
// A warning, not an error: the strip's data ended and decoding went on as if
// an end-of-image marker stood there. "Warning" is its caption.
inline constexpr const char* kTiffJpegEndOfInput = "JPEG decompression error. Unexpected end of input.";
inline constexpr const char* kWarningCaption = "Warning";
// (end of section)

// TIFF and EPS readers.
// (end of section)

// PCX, Photoshop, Paint Shop Pro and SGI readers.
inline constexpr const char* kPCXLineTooShort =
    "Cannot load image. %u bytes per line cannot hold a row of %u pixels in the PCX file.";
inline constexpr const char* kPSDChannelsMissing =
    "Cannot load image. The Photoshop file has %u channels, its color mode needs at least %u.";
// (end of section)

// Portable map, Photo-CD, Autodesk, Dr. Halo and Wavefront RLA readers.
inline constexpr const char* kPpmMaxValue = "Cannot load image. Invalid maximum sample value %s in PPM file.";
inline constexpr const char* kPamTupleType = "Cannot load image. The PAM tuple type \"%s\" is not supported.";
inline constexpr const char* kPamTupleDepth =
    "Cannot load image. The PAM tuple type \"%s\" needs a depth of %u, not %u.";
inline constexpr const char* kFormatPCD = "Photo-CD";
inline constexpr const char* kFormatRLA = "RLA";
inline constexpr const char* kRlaChannelSpace = "The XYZ channel space is";
// (end of section)

// GIF codec.
inline constexpr const char* kGifPrematureEnd = "Premature end of data";
inline constexpr const char* kGifBadSignature = "Invalid GIF signature";
inline constexpr const char* kGifScreenColors = "Invalid number of colors specified in Screen Descriptor";
inline constexpr const char* kGifImageColors = "Invalid number of colors specified in Image Descriptor";
inline constexpr const char* kGifUnknownBlock = "Unknown GIF block type";
inline constexpr const char* kGifBadIntroducer = "Invalid extension introducer";
inline constexpr const char* kGifUnknownExtension = "Unknown extension type";
inline constexpr const char* kGifExtensionLabel = "Internal error: Extension Instance does not match Extension Label";
inline constexpr const char* kGifAppBlockSize = "Unsupported Application Extension block size";
inline constexpr const char* kGifInvalidData = "Invalid GIF data";
inline constexpr const char* kGifImageExceeds = "Image exceeds Logical Screen size";
inline constexpr const char* kGifBadTrailer = "Invalid Image trailer";
inline constexpr const char* kGifBadColorIndex = "Invalid color index";
inline constexpr const char* kGifEmptyColorTable = "Color table is empty";
inline constexpr const char* kGifCircularTable = "Circular decoder table entry";
inline constexpr const char* kGifUnderrun = "Decoder bit buffer under-run";
inline constexpr const char* kGifNoColorTable = "No global or local color table defined";
inline constexpr const char* kGifUnsupportedPixelFormat = "Unsupported PixelFormat";
inline constexpr const char* kGifInvalidDimensions = "Invalid image dimensions";
inline constexpr const char* kGifDibMemory = "Failed to allocate memory for GIF DIB";
inline constexpr const char* kGifNoDib = "Image has no DIB";
inline constexpr const char* kGifPixelCoordinates = "Invalid pixel coordinates";
inline constexpr const char* kGifImageEmpty = "Image is empty";
inline constexpr const char* kScanLineRange = "Scan line index out of range";
inline constexpr const char* kGifLoading = "Loading...";
inline constexpr const char* kGifRendering = "Rendering...";
// Our own: a code right after a clear code that names no string yet.
inline constexpr const char* kGifBadCode = "Invalid code in GIF image data";
// Our own caps on what one file may make us hold.
inline constexpr const char* kGifTooManyBlocks = "Cannot load image. The GIF file holds more than %u blocks.";
inline constexpr const char* kGifFramesTooLarge =
    "Cannot load image. The frames of the GIF file hold more than %llu pixels.";
// (end of section)

// JPEG 2000.
inline constexpr const char* kJpeg2000UnknownType = "Unknown JPEG 2000 file type";
inline constexpr const char* kJpeg2000DecodeFailed = "JPEG 2000 image decoding failed";
inline constexpr const char* kJpeg2000CreateFailed = "Failed to create JPEG 2000 image struct for saving";
inline constexpr const char* kJpeg2000EncodeFailed = "JPEG 2000 image encoding failed";
// (end of section)

// Metafiles.
inline constexpr const char* kMetafileInvalid = "Metafile is not valid";
// The drawing library metafiles are played with could not be opened (%s: the system's reason).
inline constexpr const char* kCairoMissing = "Cannot draw metafile: the Cairo library is not available (%s).";
// (end of section)

// Formats decoded by their own libraries (WebP, HEIF and AVIF, JPEG XL).
// The library could not be opened (%s: the format, %s: the system's reason).
inline constexpr const char* kLibraryMissing = "Cannot load image: the %s library is not available (%s).";
// The file ends before its picture does (%s: the format).
inline constexpr const char* kReaderCutShort = "Cannot load image. The %s file is cut short.";
// The library refused the file (%s: the format, %s: the library's own text).
inline constexpr const char* kReaderDecoderError = "Cannot load image. The %s decoder failed: %s";
// (end of section)

// Command line and file handling.
// What a path names when it is no regular file (after "Cannot open file ...").
inline constexpr const char* kIsFolder = "It is a folder.";
inline constexpr const char* kIsFifo = "It is a named pipe (FIFO), not a file.";
inline constexpr const char* kIsCharacterDevice = "It is a character device, not a file.";
inline constexpr const char* kIsBlockDevice = "It is a block device, not a file.";
inline constexpr const char* kIsSocket = "It is a socket, not a file.";
inline constexpr const char* kIsNotRegularFile = "It is not a regular file.";
inline constexpr const char* kFileExistsAlready = "A file of that name exists.";
// Outputs the command line refuses to write without --overwrite.
inline constexpr const char* kOutputIsInput =
    "Not written: \"%s\" is one of the input files; use --overwrite to replace it.";
inline constexpr const char* kOutputNotJpegName =
    "Not written: \"%s\" exists and its name has no JPEG extension (.jpg, .jpeg, .jpe, .jfif); use --overwrite to "
    "replace it with JPEG data.";
inline constexpr const char* kOutputExists =
    "Not written: \"%s\" exists; use --overwrite to replace it or --skip-existing to leave it.";
inline constexpr const char* kOutputOfEarlierInput = "Not written: \"%s\" is the output of \"%s\" in this batch.";
// Refused even with --overwrite: one input's output never replaces another input.
inline constexpr const char* kOutputIsOtherInput = "Not written: \"%s\" is another input file of this batch.";
inline constexpr const char* kFolderReadError = "Cannot read folder \"%s\". %s";
// (end of section)

// Colour management, orientation and metadata. These are warnings: the picture
// still loads, without the part named.
inline constexpr const char* kProfileDamaged =
    "The embedded colour profile is damaged and was ignored; the colours are shown as stored.";
inline constexpr const char* kProfileUnsuitable =
    "The embedded colour profile (%s) does not fit this picture and was ignored; the colours are shown as stored.";
inline constexpr const char* kMetadataUnreadable =
    "The picture's metadata could not be read (%s); orientation, colour profile and metadata were ignored.";
inline constexpr const char* kExifNotKept = "The EXIF data could not be kept (%s).";
inline constexpr const char* kExifTooLarge =
    "The EXIF data could not be kept: %llu bytes, more than a JPEG segment holds.";
inline constexpr const char* kXmpNotKept = "The XMP data could not be kept (%s).";
inline constexpr const char* kXmpTooLarge =
    "The XMP data could not be kept: %llu bytes, more than a JPEG segment holds.";
inline constexpr const char* kProfileTooLarge =
    "The colour profile could not be kept: %llu bytes, more than a JPEG file holds.";
// (end of section)

}  // namespace kelprix::msg
