#include "fuzz_common.h"
#include "gif/gifcodec.h"

// A GIF header alone may claim a logical screen up to the pixel cap with no
// frame behind it (drawn white at its full size), so tiny inputs would spend
// the run filling huge blank rasters. One megapixel is far beyond every size
// the codec's arithmetic depends on; the frames of one file may hold four.
constexpr uint64_t kGifFuzzPixels = uint64_t{1} << 20;

// The last input byte chooses how the picture is loaded and drawn: its first
// frame drawn while it decodes (for a listener that takes the rows, as the
// squeeze's encoder does) unless its top bit is set (files that end with the
// trailer take that way); dithered, tiled, without transparency, onto the
// target itself, scaled, drawn twice with the painter's steps run in
// between. Painters always get a thread here: without one, Draw plays the
// whole animation with its delays.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelprix;
  // Set on every call: the shared harness installs its own cap on its first call.
  SetMaxPixels(kGifFuzzPixels);
  const uint8_t choice = size ? data[size - 1] : 0;
  TReadOnlyMemoryStream stream({data, size});
  TGIFImage gif;
  try {
    if (!(choice & 0x80)) {
      TRowFeedListener listener([](const TBitmap&) { return true; });
      gif.LoadFromStream(stream);
    } else {
      gif.LoadFromStream(stream);
    }
    if (choice & 0x01) gif.PaintOptions &= static_cast<uint16_t>(~DitherOnlyOnPaletteDisplays);
    if (choice & 0x02) gif.PaintOptions |= TileFill;
    if (choice & 0x04) gif.PaintOptions &= static_cast<uint16_t>(~MaskTransparent);
    if (choice & 0x08) gif.PaintOptions |= PaintOnTarget;
    if (choice & 0x10) gif.FixedFrame = choice >> 5;
    TBitmap raster;
    raster.SetSize(gif.Width(), gif.Height());
    TCanvas canvas(raster);
    const TRect rect = (choice & 0x20) ? Rect(-3, 2, gif.Width() * 3 / 2, gif.Height() / 2 + 1)
                                       : Rect(0, 0, gif.Width(), gif.Height());
    canvas.StretchDraw(rect, gif);
    if (choice & 0x40) {
      gif.ProcessPainterSteps();
      canvas.StretchDraw(Rect(0, 0, gif.Width(), gif.Height()), gif);
    }
    unsigned sum = 0;
    for (int32_t y = 0; y < raster.Height(); ++y) {
      const uint8_t* row = raster.ScanLine(y);
      for (size_t i = 0; i < static_cast<size_t>(raster.Width()) * 3; ++i) sum += row[i];
    }
    volatile unsigned sink = sum;
    (void)sink;
  } catch (const Exception&) {
  }
  return 0;
}
