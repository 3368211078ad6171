// The squeeze pipeline: any loadable picture file in, a JPEG and its byte count
// out. It keeps no state between calls; the front ends own the pictures.
//
// The held picture keeps the working raster (24 bits per pixel, 32 after a
// rotation) from which every encoding starts, so changing the quality never
// adds loss. The display picture holds the bytes of the latest encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/resample.h"
#include "jpeg/jpegimage.h"
#include "platform/graphic.h"

namespace kelprix {

class TPicture;
class TJPEGImage;
class TBitmap;

// How a file becomes the working raster, and what its encodings carry.
struct TSqueezeOptions {
  // Turn the picture upright by its EXIF orientation (JPEG, TIFF, PNG eXIf ...).
  bool autoOrient = true;
  // Convert the colours of an embedded ICC profile to sRGB.
  bool colorManagement = true;
  // Write the source's EXIF (orientation 1, no thumbnail), its XMP and the
  // colour profile of the output's pixels into every encoding.
  bool keepMetadata = false;
  // The encoder's choices, kept by the JPEG picture for this and every later
  // encoding.
  TJpegEncodeSettings encode;
  // The caller needs the encoding only, never the working raster: where the
  // reader's rows are final as they come (nothing turns or converts them),
  // they go to the encoder in bands and their memory goes back once encoded,
  // so that no whole raster is ever resident. The held picture then holds
  // the encoded bytes, as the display picture does.
  bool streamRows = false;
};

// Told the reader's progress (0..100) while a file loads, on the thread that
// loads it. It may throw to end the load early (a caller that no longer wants
// the picture); the exception reaches SqueezeFile's caller.
using TLoadProgress = std::function<void(int percent)>;

// Loads `path` through the format registry, draws it at natural size onto a new
// white 24-bit raster and stores a JPEG picture holding that raster in `held`.
// Between drawing and storing, `options` apply: the embedded colour profile
// converts the raster to sRGB (CMYK JPEGs convert while they decode), the EXIF
// orientation turns it upright, and kept metadata is attached to the picture.
// A picture without orientation or profile is drawn exactly as without them.
// Anything wrong with the metadata only adds a warning text to `warnings`
// (when given) and leaves that part out; the load goes on.
// When `display` is given, encodes at `quality` (1..100), stores the encoded
// picture (bytes only) in `display` and returns the byte count; otherwise the
// result is 0 and means nothing. `progress`, when given, hears the reader's
// progress notifications. Failures (unknown extension, reader errors,
// the encoder refusing the raster) propagate; `held` is unchanged unless the
// load and the size check succeeded.
int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TSqueezeOptions& options = {}, std::vector<std::string>* warnings = nullptr,
                    const TLoadProgress& progress = {});

// Encodes `jpeg` from its raster at `quality`, replaces its content with exactly
// those bytes (the raster is dropped) and returns their count.
int64_t EncodeAndMeasure(TJPEGImage& jpeg, int quality);

// Encodes the held picture's working raster at `quality` (with the held
// picture's encode settings and metadata) and makes `display` show exactly
// those bytes; returns their count. When `display` holds no JPEG picture it
// receives a new one.
int64_t EncodeToView(TJPEGImage& held, TPicture& display, int quality);

// Raises the error the encoder would raise for `raster` because of its size
// (a side over 65500 pixels, when neither side is 0); used before anything is
// encoded.
void CheckEncodable(const TBitmap& raster);

// Resamples the held picture's working raster to r.Width() x r.Height() with
// `filter` (Lanczos-3 unless told otherwise) at its default radius. The held
// picture keeps the new 24-bit raster and drops its encoded bytes until the
// next encoding. A side of 0 (a size that rounded to nothing) is made 1
// pixel; a negative size raises EInvalidGraphic. Kept metadata stays,
// with the new pixel size; so it does through the quarter turns below.
// `tuning` lets a caller that runs several resizes at once keep each on one
// thread.
void ResizeJpeg(TJPEGImage& held, const TRect& r, int filter = kLanczos3Filter, const TResampleTuning& tuning = {});

// A quarter turn clockwise / counter-clockwise of the held picture's working
// raster. The held picture keeps the turned raster (32 bits per pixel, width
// and height exchanged) and drops its encoded bytes until the next encoding.
void RotateJpegRight(TJPEGImage& held);
void RotateJpegLeft(TJPEGImage& held);

}  // namespace kelprix
