// GIF decoding at 12 megapixels (4000 x 3000, 216 colours): load alone, and
// load plus drawing onto a white 24-bit raster as the pipeline does; plain,
// interlaced, and as the first of two frames (which starts the animation
// painter and waits for its first paint). The files are written here with a
// plain GIF LZW encoder.
// Whole-process comparison with giftopnm, gif2rgb, Pillow and libvips:
// bench/compare_gif.py.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "gif/gifcodec.h"
#include "platform/bitmap.h"
#include "platform/stream.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// Every frame has these dimensions; the header, each image descriptor and the pixel counts in Run
// all use them.
constexpr int32_t kWidth = 4000, kHeight = 3000;

// A photo-like picture mapped to the 6 x 6 x 6 colour cube.
TBytes PhotoIndices() {
  const TBitmap photo = bench::PhotoLike(kWidth, kHeight);
  // One palette index per pixel, with the rows laid end to end.
  TBytes indices(static_cast<size_t>(kWidth) * kHeight);
  for (int32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = photo.ScanLine(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = row + x * 3;
      // Each sample is rounded to the nearest of six levels, since (v + 25) / 51 runs from 0 to 5.
      // The byte at offset 2 weighs 36, offset 1 weighs six and offset 0 weighs one. Example:
      // samples {0, 128, 255} give 36 * 5 + 6 * 3 + 0 = 198.
      indices[static_cast<size_t>(y) * kWidth + x] =
          static_cast<uint8_t>(36 * ((p[2] + 25) / 51) + 6 * ((p[1] + 25) / 51) + (p[0] + 25) / 51);
    }
  }
  return indices;
}

// GIF LZW with code size 8, cleared when the table is full, packed into sub-blocks.
TBytes Compress(const TBytes& indices) {
  // Holds, for each code and following index, the code of the longer string, or -1 if there is
  // none; 4096 * 256 entries cover every 12-bit code.
  std::vector<int32_t> child(4096 * 256, -1);
  TBytes out;
  TBytes block;
  uint32_t bits = 0;
  int count = 0;
  // Appends a code least significant bit first. Each full byte goes into the current sub-block,
  // and a block that reaches 255 bytes is flushed behind its length byte. At most 19 bits are ever
  // pending, so 32 bits hold them.
  auto put = [&](int code, int width) {
    bits |= static_cast<uint32_t>(code) << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) {
      block.push_back(static_cast<uint8_t>(bits));
      if (block.size() == 255) {
        out.push_back(255);
        out.insert(out.end(), block.begin(), block.end());
        block.clear();
      }
    }
  };
  const int clear = 256, end = 257;
  int next = 258, width = 9;
  put(clear, width);
  // The current string is kept as its code; a single index is its own code.
  int prefix = indices[0];
  for (size_t i = 1; i < indices.size(); ++i) {
    const uint8_t c = indices[i];
    int32_t& slot = child[static_cast<size_t>(prefix) * 256 + c];
    if (slot >= 0) {
      prefix = slot;
      continue;
    }
    // The string cannot grow, so its code goes out and the extended string takes the next free
    // code.
    put(prefix, width);
    if (next < 4096) {
      slot = next++;
      // The width rises once the code one past the limit has been given out: assigning code 512
      // makes next 513, so the width goes from 9 to 10.
      if (next > (1 << width) && width < 12) ++width;
    } else {
      // At 4096 codes the table is full. A clear code tells the decoder to start over, and the
      // table, next code and width go back to their starting values.
      put(clear, width);
      std::fill(child.begin(), child.end(), -1);
      next = 258;
      width = 9;
    }
    prefix = c;
  }
  put(prefix, width);
  // The end code is written at the width the table has reached.
  if (next >= (1 << width) && width < 12) ++width;
  put(end, width);
  // Any leftover bits fill one last partial byte.
  if (count > 0) block.push_back(static_cast<uint8_t>(bits));
  if (!block.empty()) {
    out.push_back(static_cast<uint8_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  // A zero-length sub-block ends the image data.
  out.push_back(0);
  return out;
}

void PutImage(TBytes& gif, const TBytes& indices, bool interlaced) {
  TBytes order = indices;
  if (interlaced) {
    order.clear();
    // Rows go out in four passes, with starts 0, 4, 2, 1 and steps 8, 8, 4, 2. For example, ten
    // rows would go out in the order 0 8 4 2 6 1 3 5 7 9.
    for (int start : {0, 4, 2, 1})
      for (int32_t row = start; row < kHeight; row += start == 0 ? 8 : start * 2)
        order.insert(order.end(), indices.begin() + static_cast<ptrdiff_t>(row) * kWidth,
                     indices.begin() + static_cast<ptrdiff_t>(row + 1) * kWidth);
  }
  // The descriptor has zero offsets and stores width and height low byte first. It sets 0x40 only
  // when interlaced and gives the minimum code size 8 that Compress assumes.
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, uint8_t(kWidth), uint8_t(kWidth >> 8), uint8_t(kHeight),
                         uint8_t(kHeight >> 8), uint8_t(interlaced ? 0x40 : 0), 8});
  const TBytes data = Compress(order);
  gif.insert(gif.end(), data.begin(), data.end());
}

enum TKind { kPlain, kInterlaced, kTwoFrames };

// Each kind's file is built once and cached in a static, so later calls return the same bytes.
const TBytes& PhotoGif(TKind kind) {
  static const TBytes indices = PhotoIndices();
  static TBytes files[3];
  TBytes& gif = files[kind];
  if (!gif.empty()) return gif;
  gif = {'G',  'I', 'F', '8', '9', 'a', uint8_t(kWidth), uint8_t(kWidth >> 8), uint8_t(kHeight), uint8_t(kHeight >> 8),
         0xF7, 0,   0};
  for (int i = 0; i < 256; ++i) {
    // Entries past 215 repeat entry 0, so the table still has 256 entries.
    const int c = i < 216 ? i : 0;
    gif.insert(gif.end(), {uint8_t(51 * (c / 36)), uint8_t(51 * (c / 6 % 6)), uint8_t(51 * (c % 6))});
  }
  // In the two-frame file, each frame is preceded by the same eight-byte extension block.
  if (kind == kTwoFrames) gif.insert(gif.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});
  PutImage(gif, indices, kind == kInterlaced);
  if (kind == kTwoFrames) {
    gif.insert(gif.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});
    PutImage(gif, indices, false);
  }
  gif.push_back(0x3B);
  return gif;
}

void Run(benchmark::State& state, TKind kind, bool draw) {
  const TBytes& file = PhotoGif(kind);
  for (auto _ : state) {
    // A fresh stream and decoder are made every iteration, so each iteration decodes the whole
    // file.
    TReadOnlyMemoryStream stream(file);
    TGIFImage gif;
    gif.LoadFromStream(stream);
    if (draw) {
      TBitmap raster;
      raster.SetPixelFormat(TPixelFormat::pf24bit);
      raster.SetSize(gif.Width(), gif.Height());
      // The read of the last row keeps the draw from being optimised away.
      TCanvas(raster).Draw(0, 0, gif);
      benchmark::DoNotOptimize(raster.ScanLine(kHeight - 1)[0]);
    }
    benchmark::DoNotOptimize(gif.Images().Count());
  }
  // Throughput counts one frame's pixels and the whole file's bytes, including for the two-frame
  // file.
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}

void BM_GifLoad_12MP(benchmark::State& state) { Run(state, kPlain, false); }
void BM_GifLoadDraw_12MP(benchmark::State& state) { Run(state, kPlain, true); }
void BM_GifLoadDraw_12MP_Interlaced(benchmark::State& state) { Run(state, kInterlaced, true); }
void BM_GifLoadDraw_12MP_FirstOfTwoFrames(benchmark::State& state) { Run(state, kTwoFrames, true); }

BENCHMARK(BM_GifLoad_12MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifLoadDraw_12MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifLoadDraw_12MP_Interlaced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifLoadDraw_12MP_FirstOfTwoFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelprix
