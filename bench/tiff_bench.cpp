// TIFF loading at 12 megapixels (4000 x 3000 RGB, 8 bits per sample):
// stored, deflate with the horizontal predictor (strips of 2 rows, about
// 24 KB each, as libtiff writes them) and the same picture in one deflate
// strip; strips decoded on this thread alone and on two. "cpu_ms" is the
// process's CPU time per load (all threads), beside the wall time. Whole-process
// comparison with libvips, Pillow, ImageMagick and libtiff's tools:
// bench/compare_tiff.py.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <vector>

#include "bench_support.h"
#include "platform/stream.h"
#include "readers/tiff.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// Writes v little-endian into bytes already present at `at`; it never grows the vector, so callers
// size it first.
void Put(TBytes& out, size_t at, uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A little-endian RGB TIFF of the photo-like raster, strips of `rows` rows,
// stored or deflate with the predictor.
TBytes PhotoTiff(uint32_t width, uint32_t height, uint32_t rows, bool deflate) {
  const TBitmap photo = bench::PhotoLike(static_cast<int32_t>(width), static_cast<int32_t>(height));
  // The 8-byte header is "II" (little-endian), 42, and then the directory offset, which is filled
  // in at the end.
  TBytes out(8, 0);
  out[0] = out[1] = 'I';
  Put(out, 2, 42, 2);
  std::vector<uint32_t> offsets, counts;
  TBytes strip;
  for (uint32_t y0 = 0; y0 < height; y0 += rows) {
    strip.clear();
    for (uint32_t y = y0; y < std::min(height, y0 + rows); ++y) {
      const uint8_t* bgr = photo.ScanLine(static_cast<int32_t>(y));
      const size_t at = strip.size();
      // Raster pixels are blue, green, red; each is stored red, green, blue.
      for (uint32_t x = 0; x < width; ++x) strip.insert(strip.end(), {bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]});
      if (deflate)
        for (size_t i = strip.size() - 1; i >= at + 3; --i) strip[i] = static_cast<uint8_t>(strip[i] - strip[i - 3]);
    }
    if (deflate) {
      // compressBound gives enough room for level 6; packed is then trimmed to the real size.
      uLongf size = compressBound(static_cast<uLong>(strip.size()));
      TBytes packed(size);
      compress2(packed.data(), &size, strip.data(), static_cast<uLong>(strip.size()), 6);
      packed.resize(size);
      strip.swap(packed);
    }
    offsets.push_back(static_cast<uint32_t>(out.size()));
    counts.push_back(static_cast<uint32_t>(strip.size()));
    out.insert(out.end(), strip.begin(), strip.end());
  }
  // Appends the values as 4-byte entries and returns where the array starts.
  auto array = [&](const std::vector<uint32_t>& values) {
    const auto at = static_cast<uint32_t>(out.size());
    out.resize(out.size() + 4 * values.size());
    for (size_t i = 0; i < values.size(); ++i) Put(out, at + 4 * i, values[i], 4);
    return at;
  };
  const uint32_t offsetsAt = array(offsets), countsAt = array(counts);
  const uint32_t bitsAt = static_cast<uint32_t>(out.size());
  // The three bits-per-sample shorts take 6 bytes, more than an entry's 4-byte value field, so
  // they are stored here and referenced.
  out.insert(out.end(), {8, 0, 8, 0, 8, 0});
  struct TEntry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Entries are in ascending tag order. Type 3 is SHORT and type 4 is LONG; compression is 8 for
  // deflate or 1 for none, photometric 2 is RGB, and predictor 2 is horizontal.
  const TEntry entries[] = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 3, bitsAt},
      {259, 3, 1, deflate ? 8u : 1u},
      {262, 3, 1, 2},
      {273, 4, static_cast<uint32_t>(offsets.size()), offsetsAt},
      {277, 3, 1, 3},
      {278, 4, 1, rows},
      {279, 4, static_cast<uint32_t>(counts.size()), countsAt},
      {317, 3, 1, deflate ? 2u : 1u},
  };
  // The directory goes at the current end, and its offset is written into header bytes 4 to 7.
  Put(out, 4, static_cast<uint32_t>(out.size()), 4);
  const size_t at = out.size();
  // A 2-byte count, 12 bytes per entry and a zero 4-byte next-directory offset: 10 entries take
  // 128 bytes.
  out.resize(at + 2 + 12 * std::size(entries) + 4, 0);
  Put(out, at, static_cast<uint32_t>(std::size(entries)), 2);
  for (size_t i = 0; i < std::size(entries); ++i) {
    const size_t e = at + 2 + 12 * i;
    Put(out, e, entries[i].tag, 2);
    Put(out, e + 2, entries[i].type, 2);
    Put(out, e + 4, entries[i].count, 4);
    // A single SHORT fills the first 2 bytes of the value field and leaves the rest zero;
    // everything else is written in 4 bytes.
    Put(out, e + 8, entries[i].value, entries[i].type == 3 && entries[i].count == 1 ? 2 : 4);
  }
  return out;
}

// User plus system time of the whole process, so decode threads are counted too.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LoadTiff(benchmark::State& state, const TBytes& file) {
  // The argument sets the strip decode threads; it is reset to 0 afterward so later benchmarks do
  // not inherit it.
  TTIFFGraphic::SetDecodeThreads(static_cast<unsigned>(state.range(0)));
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    TReadOnlyMemoryStream stream(file);
    TTIFFGraphic tiff;
    tiff.LoadFromStream(stream);
    benchmark::DoNotOptimize(tiff.ScanLine(tiff.Height() - 1)[0]);
  }
  TTIFFGraphic::SetDecodeThreads(0);
  // Process CPU time per load in milliseconds, for comparison with the wall time.
  state.counters["cpu_ms"] = (ProcessCpuSeconds() - cpu) * 1000.0 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

void BM_TiffStored(benchmark::State& state) {
  // Strips of 2 rows are 2 x 4000 x 3 = 24000 raw bytes each, 1500 strips in all.
  static const TBytes file = PhotoTiff(4000, 3000, 2, false);
  LoadTiff(state, file);
}
void BM_TiffDeflateStrips(benchmark::State& state) {
  static const TBytes file = PhotoTiff(4000, 3000, 2, true);
  LoadTiff(state, file);
}
void BM_TiffDeflateOneStrip(benchmark::State& state) {
  // Rows per strip equal to the height give a single strip.
  static const TBytes file = PhotoTiff(4000, 3000, 3000, true);
  LoadTiff(state, file);
}

BENCHMARK(BM_TiffStored)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Only the multi-strip deflate file is run on both one and two threads.
BENCHMARK(BM_TiffDeflateStrips)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffDeflateOneStrip)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelprix
