// PNG decoding at 12 megapixels (4000 x 3000), RGB and RGBA, 8 bits per
// sample: load alone, and load plus drawing onto a white 24-bit raster as the
// pipeline does. The files are written here (zlib level 6, the filter type
// chosen per row by the smallest sum of magnitudes, as common encoders do).
// Whole-process comparison with pngtopnm and Pillow: bench/compare_png.py.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/bitmap.h"
#include "platform/stream.h"
#include "png/pngcodec.h"
#include "png/pngfilter_p.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// Writes v most significant byte first, the way PNG stores integers.
void Put32(TBytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A chunk is its length, a four-byte type, the payload and a CRC-32 over type and payload; the
// length counts only the payload.
void PutChunk(TBytes& out, const char* type, const TBytes& payload) {
  Put32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (!payload.empty()) crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
  Put32(out, static_cast<uint32_t>(crc));
}

// Predicts from left a, above b and upper-left c. The neighbour nearest a + b - c wins, and ties
// go to a, then b. Example: a = 10, b = 20, c = 12 give an estimate of 18 and distances 8, 2 and
// 6, so b wins.
uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A photo-like picture (smooth gradients plus noise) as a PNG file.
TBytes PhotoPng(uint32_t w, uint32_t h, unsigned channels) {
  std::mt19937 rng(42);
  const size_t stride = size_t{w} * channels;
  // prev is the unfiltered row above, all zeros for the first row. raw collects a filter-type byte
  // plus the filtered row for every row.
  TBytes prev(stride, 0), row(stride), raw;
  raw.reserve((stride + 1) * h);
  TBytes candidate[5];
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int noise = static_cast<int>(rng() % 24) - 12;
      uint8_t* p = &row[size_t{x} * channels];
      // Sample 0 follows the row, sample 2 the column and sample 1 the diagonal; alpha follows the
      // column with half the noise.
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>((x + y) * 255 / (w + h)) + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + noise, 0, 255));
      if (channels == 4) p[3] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + noise / 2, 0, 255));
    }
    size_t best = 0;
    uint64_t bestCost = UINT64_MAX;
    // All five filter types are tried on the row. The cost sums the residuals read as signed
    // bytes, so small values on either side of zero count as small, and a tie keeps the lower
    // type.
    for (int f = 0; f < 5; ++f) {
      TBytes& out = candidate[f];
      out.assign(stride, 0);
      uint64_t cost = 0;
      for (size_t i = 0; i < stride; ++i) {
        // The neighbours one pixel back lie channels bytes back; at the start of a row they count
        // as zero.
        const int a = i >= channels ? row[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
        const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : Paeth(a, b, c);
        out[i] = static_cast<uint8_t>(row[i] - pred);
        cost += static_cast<uint64_t>(std::abs(static_cast<int8_t>(out[i])));
      }
      if (cost < bestCost) bestCost = cost, best = static_cast<size_t>(f);
    }
    raw.push_back(static_cast<uint8_t>(best));
    raw.insert(raw.end(), candidate[best].begin(), candidate[best].end());
    // The finished row becomes the row above; the old buffer is fully overwritten on the next
    // pass.
    std::swap(prev, row);
  }
  // compressBound sizes the buffer for the worst case. compress2 writes the actual size back into
  // size, and the vector is cut to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  TBytes z(size);
  compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  z.resize(size);
  TBytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  TBytes ihdr;
  Put32(ihdr, w);
  Put32(ihdr, h);
  // These are bit depth 8, colour type 6 for RGBA or 2 for RGB, then zero for the compression,
  // filter and interlace methods.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  PutChunk(file, "IHDR", ihdr);
  // The compressed stream is split into IDAT chunks of at most 65536 bytes; 150000 bytes, for
  // example, would give 65536, 65536 and 18928.
  for (size_t at = 0; at < z.size(); at += 65536)
    PutChunk(file, "IDAT",
             TBytes(z.begin() + static_cast<ptrdiff_t>(at),
                    z.begin() + static_cast<ptrdiff_t>(std::min(z.size(), at + 65536))));
  PutChunk(file, "IEND", {});
  return file;
}

// Each file is built once per channel count and cached; any count other than 4 gives the RGB file.
const TBytes& File12MP(unsigned channels) {
  static TBytes rgb, rgba;
  TBytes& f = channels == 4 ? rgba : rgb;
  if (f.empty()) f = PhotoPng(4000, 3000, channels);
  return f;
}

void BM_PngLoad(benchmark::State& state) {
  const TBytes& file = File12MP(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    TPNGObject png;
    // A fresh decoder and stream are made each iteration, so the whole file is decoded every time.
    TReadOnlyMemoryStream stream({file.data(), file.size()});
    png.LoadFromStream(stream);
    benchmark::DoNotOptimize(png.HeaderChunk().PixelRow(0));
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_PngLoad)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PngLoadAndDraw(benchmark::State& state) {
  const TBytes& file = File12MP(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    TPNGObject png;
    TReadOnlyMemoryStream stream({file.data(), file.size()});
    png.LoadFromStream(stream);
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(png.Width(), png.Height());
    TCanvas(raster).Draw(0, 0, png);
    benchmark::DoNotOptimize(raster.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}
BENCHMARK(BM_PngLoadAndDraw)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Undoing one filter type on 6000-pixel rows (a 24-megapixel photograph's
// width), 3 and 4 bytes per pixel: the plain per-pixel-size loop against the
// vector loops at each instruction set this processor has (level 0 plain,
// 1 SSE2, 2 SSSE3, 3 AVX2; levels without a vector loop for the type run the
// plain loop too).
void BM_PngUnfilter(benchmark::State& state) {
  // The arguments are filter type, bytes per pixel and instruction-set level, in the order
  // ArgsProduct gives them.
  const auto type = static_cast<uint8_t>(state.range(0));
  const auto bpp = static_cast<unsigned>(state.range(1));
  const auto level = static_cast<png::TSimd>(state.range(2));
  // Levels compare by their enum order, so any level above the best one available is skipped
  // rather than run.
  if (level > png::BestSimd()) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const size_t n = size_t{6000} * bpp;
  std::mt19937 rng(5);
  TBytes prev(n), row(n), work(n);
  // prev is fully random, while row holds small values from 0 to 15, like the residuals of
  // filtered photograph data.
  for (auto& b : prev) b = static_cast<uint8_t>(rng());
  for (auto& b : row) b = static_cast<uint8_t>(rng() % 16);
  for (auto _ : state) {
    // Unfiltering works in place, so work is reset from row before each pass; this copy is inside
    // the timing.
    work = row;
    // The plain level, or a level whose vector routine returns false for this type and size, runs
    // the templated loop; any bpp other than 3 takes the four-byte version.
    if (level == png::TSimd::sPlain || !png::UnfilterRowSimd(level, type, work.data(), prev.data(), n, bpp)) {
      switch (bpp) {
        case 3:
          png::detail::UnfilterTyped<3>(type, work.data(), prev.data(), n);
          break;
        default:
          png::detail::UnfilterTyped<4>(type, work.data(), prev.data(), n);
      }
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
// 4 types times 2 pixel sizes times 4 levels give 32 runs; type 0 is left out.
BENCHMARK(BM_PngUnfilter)->ArgNames({"type", "bpp", "level"})->ArgsProduct({{1, 2, 3, 4}, {3, 4}, {0, 1, 2, 3}});

}  // namespace
}  // namespace kelprix
