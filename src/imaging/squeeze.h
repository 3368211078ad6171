// The squeeze pipeline: any loadable picture file in, a JPEG and its byte count
// out. It keeps no state between calls; the front ends own the pictures.
//
// The held picture keeps the working raster (24 bits per pixel, 32 after a
// rotation) from which every encoding starts, so changing the quality never
// adds loss. The display picture holds the bytes of the latest encoding.
#pragma once

#include <cstdint>
#include <filesystem>

#include "imaging/resample.h"
#include "platform/graphic.h"

namespace kelprix {

class TPicture;
class TJPEGImage;
class TBitmap;
struct TJpegEncodeSettings;

// Loads `path` through the format registry, draws it at natural size onto a new
// white 24-bit raster and stores a JPEG picture holding that raster in `held`.
// When `display` is given, encodes at `quality` (1..100), stores the encoded
// picture (bytes only) in `display` and returns the byte count; otherwise the
// result is 0 and means nothing. Failures (unknown extension, reader errors,
// the encoder refusing the raster) propagate; `held` is unchanged unless the
// load and the size check succeeded. The JPEG picture keeps `encode` for this
// and every later encoding.
int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality);
int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TJpegEncodeSettings& encode);

// Encodes `jpeg` from its raster at `quality`, replaces its content with exactly
// those bytes (the raster is dropped) and returns their count.
int64_t EncodeAndMeasure(TJPEGImage& jpeg, int quality);

// Encodes the held picture's working raster at `quality` (with the held
// picture's encode settings) and makes `display` show exactly those bytes; returns their count. When `display` holds no
// JPEG picture it receives a new one.
int64_t EncodeToView(TJPEGImage& held, TPicture& display, int quality);

// Raises the error the encoder would raise for `raster` because of its size
// (a side over 65500 pixels, when neither side is 0); used before anything is
// encoded.
void CheckEncodable(const TBitmap& raster);

// Resamples the held picture's working raster to r.Width() x r.Height() with
// `filter` (Lanczos-3 unless told otherwise) at its default radius. The held
// picture keeps the new 24-bit raster and drops its encoded bytes until the
// next encoding. A negative size raises EInvalidGraphic. `tuning` lets a
// caller that runs several resizes at once keep each on one thread.
void ResizeJpeg(TJPEGImage& held, const TRect& r, int filter = kLanczos3Filter, const TResampleTuning& tuning = {});

// A quarter turn clockwise / counter-clockwise of the held picture's working
// raster. The held picture keeps the turned raster (32 bits per pixel, width
// and height exchanged) and drops its encoded bytes until the next encoding.
void RotateJpegRight(TJPEGImage& held);
void RotateJpegLeft(TJPEGImage& held);

}  // namespace kelprix
