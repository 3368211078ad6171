// The cost of colour management on a 24-megapixel photograph (6000 x 4000)
// with an embedded Adobe RGB profile: the whole squeeze of the JPEG (decode,
// draw, convert, encode at quality 50, reload) with colour management on and
// off, the same squeeze of the file without a profile, and the conversion of
// the raster alone (against Little CMS's own 8-bit transform). The cost is
// BM_SqueezeProfiled_managed against BM_SqueezeProfiled_as_stored, measured in
// the same run: in real time (the conversion runs on a second thread beside
// the encoder, so an idle second core hides most of it) and in CPU time of all
// threads (the work itself).
//
// The picture is the photo-like raster the other benchmarks use; set
// KELPRIX_BENCH_PHOTO to a JPEG to measure on its pixels instead (any size).
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "bench_support.h"
#include "color/srgb_transform.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "platform/stream.h"
#include "registration/register_all.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> AdobeRgb() {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE h = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(gamma);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(h, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(h, bytes.data(), &size);
  cmsCloseProfile(h);
  return bytes;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

const TBitmap& Photo() {
  static const TBitmap photo = [] {
    if (const char* file = std::getenv("KELPRIX_BENCH_PHOTO")) {
      TJPEGImage jpeg;
      jpeg.LoadFromFile(file);
      TBitmap b;
      b.Assign(jpeg.Bitmap());
      b.SetPixelFormat(TPixelFormat::pf24bit);
      return b;
    }
    return bench::PhotoLike(6000, 4000);
  }();
  return photo;
}

// The photograph as a JPEG at quality 92, with or without the profile.
const fs::path& File(bool profiled) {
  static fs::path files[2];
  fs::path& file = files[profiled ? 1 : 0];
  if (file.empty()) {
    file = fs::temp_directory_path() / (profiled ? "kelprix-bench-adobe.jpg" : "kelprix-bench-bare.jpg");
    TJpegMetadata meta;
    if (profiled) meta.icc = AdobeRgb();
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(), 92, {}, &meta);
    TFileStream out(file, TFileStream::TMode::fmCreate);
    out.WriteBuffer(bytes);
  }
  return file;
}

void Squeeze(benchmark::State& state, bool profiled, bool managed, bool metadataStep = true) {
  register_all_formats();
  const fs::path& file = File(profiled);
  TSqueezeOptions options;
  options.colorManagement = managed;
  options.autoOrient = metadataStep;
  double mainThread = 0;
  for (auto _ : state) {
    const double before = ThreadCpuMs();
    TPicture held, display;
    benchmark::DoNotOptimize(SqueezeFile(file, held, &display, 50, options));
    mainThread += ThreadCpuMs() - before;
  }
  state.SetItemsProcessed(state.iterations() * int64_t{Photo().Width()} * Photo().Height());
  // The calling thread's own CPU time: the length of the critical path, which
  // is the wall time when a second core is free for the conversion.
  state.counters["main_thread_ms"] = mainThread / static_cast<double>(state.iterations());
}

void BM_SqueezeProfiled_managed(benchmark::State& state) { Squeeze(state, true, true); }
void BM_SqueezeProfiled_as_stored(benchmark::State& state) { Squeeze(state, true, false); }
void BM_SqueezeBare(benchmark::State& state) { Squeeze(state, false, true); }
// Without any of the three settings the metadata library is not asked: the
// difference to BM_SqueezeBare is the cost of reading the file's metadata.
void BM_SqueezeBare_no_metadata_step(benchmark::State& state) { Squeeze(state, false, false, false); }
// CPU: every thread of the process, so the conversion's own thread counts.
BENCHMARK(BM_SqueezeProfiled_managed)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SqueezeProfiled_as_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SqueezeBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SqueezeBare_no_metadata_step)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The conversion alone: opening the profile and the transform, then the raster
// (bands on every core, or one thread).
void Convert(benchmark::State& state, bool banded) {
  const std::vector<uint8_t> profile = AdobeRgb();
  for (auto _ : state) {
    state.PauseTiming();
    TBitmap raster = Photo();
    raster.ScanLine(0);  // its own copy, outside the timing
    state.ResumeTiming();
    const TSrgbTransform t(profile, false);
    if (banded)
      t.ConvertRaster(raster);
    else
      t.ConvertRasterSingleThreaded(raster);
    benchmark::DoNotOptimize(raster.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{Photo().Width()} * Photo().Height());
}
void BM_ConvertRaster_banded(benchmark::State& state) { Convert(state, true); }
void BM_ConvertRaster_one_thread(benchmark::State& state) { Convert(state, false); }
// The peer: Little CMS's own 8-bit transform over the same raster, one thread.
void BM_ConvertRaster_littlecms(benchmark::State& state) {
  const std::vector<uint8_t> profile = AdobeRgb();
  for (auto _ : state) {
    state.PauseTiming();
    TBitmap raster = Photo();
    uint8_t* top = raster.ScanLine(0);
    state.ResumeTiming();
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_BGR_8, out, TYPE_BGR_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    const auto stride = static_cast<cmsUInt32Number>(raster.Stride());
    cmsDoTransformLineStride(t, top, top, static_cast<cmsUInt32Number>(raster.Width()),
                             static_cast<cmsUInt32Number>(raster.Height()), stride, stride, 0, 0);
    cmsDeleteTransform(t);
    cmsCloseProfile(out);
    cmsCloseProfile(in);
    benchmark::DoNotOptimize(top);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{Photo().Width()} * Photo().Height());
}
BENCHMARK(BM_ConvertRaster_littlecms)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ConvertRaster_banded)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ConvertRaster_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace kelprix
