// Photoshop and SGI loading at 12 megapixels (4000 x 3000 RGB, 8 bits per
// sample) from memory: PackBits and stored Photoshop files, run-length SGI
// files, written here from a photo-like raster the way common writers lay
// them out (Photoshop channel after channel; SGI rows channel by channel).
// Whole-process comparison with Pillow and ImageMagick:
// bench/compare_psd_sgi.py.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "platform/stream.h"
#include "readers/psd.h"
#include "readers/sgi.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// Width and height of every test picture; the SGI header below stores each in two bytes, so both
// must stay below 65536.
constexpr int32_t kWidth = 4000, kHeight = 3000;

// Appends the low 16 bits of v, high byte first; for example 3000 becomes 0x0B, 0xB8.
void Put16(TBytes& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Appends all four bytes of v, high byte first, by shifting 24, 16, 8 and 0.
void Put32(TBytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Channel c (red, green, blue) of row y of the photo-like raster.
TBytes ChannelRow(const TBitmap& raster, int32_t y, int c) {
  TBytes row(kWidth);
  const uint8_t* p = raster.ScanLine(y);
  // Raster pixels are three bytes in blue, green, red order, so 2 - c picks byte 2 for red (c = 0)
  // and byte 0 for blue (c = 2).
  for (int32_t x = 0; x < kWidth; ++x) row[x] = p[x * 3 + 2 - c];
  return row;
}

// PackBits: runs of three or more equal bytes, literals otherwise.
TBytes PackBits(const TBytes& row) {
  TBytes out;
  for (size_t i = 0; i < row.size();) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      // A repeat header is 1 - run read as a signed byte: run 3 gives 0xFE (-2) and run 128 gives
      // 0x81 (-127). The run cap of 128 keeps it in that range.
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // n is at least 1 here, since run < 3 means no triple starts at i. It grows until three equal
    // bytes begin, 128 bytes are taken or the row ends.
    size_t n = 0;
    while (i + n < row.size() && n < 128 &&
           !(i + n + 2 < row.size() && row[i + n] == row[i + n + 1] && row[i + n] == row[i + n + 2]))
      ++n;
    // A literal header is n - 1, from 0 to 127; for example, 5 copied bytes get header 4.
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(i), row.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

// SGI run-length rows: the same packets with SGI's counts, ending at 0.
TBytes SgiRow(const TBytes& row) {
  TBytes out;
  for (size_t i = 0; i < row.size();) {
    size_t run = 1;
    while (i + run < row.size() && run < 127 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t n = 0;
    while (i + n < row.size() && n < 127 &&
           !(i + n + 2 < row.size() && row[i + n] == row[i + n + 1] && row[i + n] == row[i + n + 2]))
      ++n;
    // A set top bit marks n literal bytes; a clear one (above) marks a run count followed by the
    // value, so 10 equal bytes become 0x0A, value.
    out.push_back(static_cast<uint8_t>(0x80 | n));
    out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(i), row.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
  }
  out.push_back(0);
  return out;
}

// Header fields in order: signature, version 1, six reserved bytes, 3 channels, height before
// width, depth 8, color mode 3 (RGB), then three empty section lengths and the compression (1
// PackBits, 0 raw).
TBytes PsdFile(bool packBits) {
  const TBitmap raster = bench::PhotoLike(kWidth, kHeight);
  TBytes out = {'8', 'B', 'P', 'S'};
  Put16(out, 1);
  out.insert(out.end(), 6, 0);
  Put16(out, 3);
  Put32(out, kHeight);
  Put32(out, kWidth);
  Put16(out, 8);
  Put16(out, 3);
  for (int section = 0; section < 3; ++section) Put32(out, 0);
  Put16(out, packBits ? 1 : 0);
  std::vector<TBytes> rows;
  // All rows of red come first, then green, then blue: 9000 rows in that order.
  for (int c = 0; c < 3; ++c)
    for (int32_t y = 0; y < kHeight; ++y)
      rows.push_back(packBits ? PackBits(ChannelRow(raster, y, c)) : ChannelRow(raster, y, c));
  if (packBits)
    for (const TBytes& r : rows) Put16(out, static_cast<unsigned>(r.size()));
  for (const TBytes& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TBytes SgiFile() {
  const TBitmap raster = bench::PhotoLike(kWidth, kHeight);
  // A 512-byte header that stays zero except for the fields set below.
  TBytes out(512, 0);
  // 0x01DA is the SGI magic number; byte 2 selects run-length storage and byte 3 one byte per
  // sample.
  out[0] = 0x01;
  out[1] = 0xDA;
  out[2] = 1;
  out[3] = 1;
  // Dimension 3, then width, height and 3 channels, each as a two-byte big-endian value.
  out[5] = 3;
  out[6] = kWidth >> 8;
  out[7] = kWidth & 0xFF;
  out[8] = kHeight >> 8;
  out[9] = kHeight & 0xFF;
  out[11] = 3;
  std::vector<TBytes> rows;
  for (int c = 0; c < 3; ++c)
    for (int32_t n = 0; n < kHeight; ++n) rows.push_back(SgiRow(ChannelRow(raster, kHeight - 1 - n, c)));
  // Data starts after the header and two tables of 4 bytes per row: 9000 rows give 512 + 72000 =
  // 72512.
  uint32_t at = static_cast<uint32_t>(512 + rows.size() * 8);
  for (const TBytes& r : rows) {
    Put32(out, at);
    at += static_cast<uint32_t>(r.size());
  }
  // The length table follows the start table, in the same row order.
  for (const TBytes& r : rows) Put32(out, static_cast<uint32_t>(r.size()));
  for (const TBytes& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

template <class TReader>
void Load(benchmark::State& state, const TBytes& file) {
  // Each pass builds a fresh stream and reader, so every iteration decodes the whole file. Reading
  // the last scan line keeps the load from being optimized away.
  for (auto _ : state) {
    TReadOnlyMemoryStream stream(file);
    TReader reader;
    reader.LoadFromStream(stream);
    benchmark::DoNotOptimize(reader.ScanLine(kHeight - 1));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  // Bytes count the decoded RGB output, 3 per pixel, not the compressed input.
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3);
}

void BM_Psd12MPPackBits(benchmark::State& state) {
  // The file is built once, on the first run, outside the timed loop.
  static const TBytes file = PsdFile(true);
  Load<TPSDGraphic>(state, file);
}
BENCHMARK(BM_Psd12MPPackBits)->Unit(benchmark::kMillisecond);

void BM_Psd12MPStored(benchmark::State& state) {
  static const TBytes file = PsdFile(false);
  Load<TPSDGraphic>(state, file);
}
BENCHMARK(BM_Psd12MPStored)->Unit(benchmark::kMillisecond);

void BM_Sgi12MPRunLength(benchmark::State& state) {
  static const TBytes file = SgiFile();
  Load<TSGIGraphic>(state, file);
}
BENCHMARK(BM_Sgi12MPRunLength)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelprix
