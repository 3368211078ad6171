// The perceptual score: single-scale SSIM against scikit-image's
// structural_similarity (Gaussian window of sigma 1.5, population
// covariances: the published definition), and the multi-scale score's
// behaviour on real encodings.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/msssim.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// A smooth scene with edges, plus a deterministic grain of `grain` levels.
TPlane Scene(int32_t w, int32_t h, int grain, uint32_t seed) {
  TPlane p{w, h, std::vector<float>(static_cast<size_t>(w) * h)};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = grain ? static_cast<int>((seed >> 24) % (2 * grain + 1)) - grain : 0;
      const int base = (x * 200 / w) / 2 + ((x / 17 + y / 13) % 3) * 30 + (y > h / 2 ? 40 : 0);
      p.samples[static_cast<size_t>(y) * w + x] = static_cast<float>(std::clamp(base + noise, 0, 255));
    }
  return p;
}

TPlane Map(const TPlane& p, float scale, float offset) {
  TPlane q = p;
  for (float& v : q.samples) v = std::clamp(std::round(v * scale + offset), 0.0f, 255.0f);
  return q;
}

TPlane BoxBlur(const TPlane& p) {
  TPlane q = p;
  for (int32_t y = 1; y + 1 < p.height; ++y)
    for (int32_t x = 1; x + 1 < p.width; ++x) {
      float s = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s += p.At(x + dx, y + dy);
      q.samples[static_cast<size_t>(y) * p.width + x] = std::round(s / 9);
    }
  return q;
}

void WritePgm(const fs::path& path, const TPlane& p) {
  std::string data = "P5\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  for (const float v : p.samples) data.push_back(static_cast<char>(static_cast<uint8_t>(v)));
  test::WriteFile(path, std::vector<uint8_t>(data.begin(), data.end()));
}

TEST(PerceptualScore, SsimMatchesScikitImage) {
  const char* python = "/usr/bin/python3";
  const test::TProcessResult probe =
      test::RunProcess(python, {"-c", "import skimage.metrics, numpy, PIL; print(skimage.__version__)"});
  if (probe.status != 0) GTEST_SKIP() << "scikit-image (python3-skimage) not installed";
  const TPlane original = Scene(97, 83, 12, 7);
  const struct {
    const char* name;
    TPlane other;
  } cases[] = {
      {"same", original},
      {"grain", Scene(97, 83, 25, 99)},
      {"blurred", BoxBlur(original)},
      {"contrast", Map(original, 0.6f, 40)},
      {"shifted", Map(original, 1, 35)},
      {"inverted", Map(original, -1, 255)},
  };
  test::TTempDir dir;
  WritePgm(dir / "a.pgm", original);
  const std::string script =
      "import sys, numpy, PIL.Image\n"
      "from skimage.metrics import structural_similarity as ssim\n"
      "a = numpy.asarray(PIL.Image.open(sys.argv[1]), dtype=numpy.float64)\n"
      "b = numpy.asarray(PIL.Image.open(sys.argv[2]), dtype=numpy.float64)\n"
      "print('%.10f' % ssim(a, b, gaussian_weights=True, sigma=1.5, use_sample_covariance=False, "
      "data_range=255))\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePgm(dir / "b.pgm", c.other);
    const test::TProcessResult r =
        test::RunProcess(python, {"-c", script, (dir / "a.pgm").string(), (dir / "b.pgm").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const double theirs = std::stod(r.out);
    EXPECT_NEAR(SsimMeans(original, c.other).ssim, theirs, 2e-5);
  }
}

TPlane ReadPgm(const fs::path& path) {
  const std::vector<uint8_t> data = test::ReadFile(path);
  // "P5\n<w> <h>\n255\n" as Pillow writes it, then the samples.
  size_t pos = 2;  // past "P5"
  int fields[3] = {};
  for (int i = 0; i < 3; ++i) {
    while (pos < data.size() && !std::isdigit(data[pos])) ++pos;
    while (pos < data.size() && std::isdigit(data[pos])) fields[i] = fields[i] * 10 + (data[pos++] - '0');
  }
  ++pos;
  TPlane p{fields[0], fields[1], {}};
  for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height && pos + i < data.size(); ++i)
    p.samples.push_back(data[pos + i]);
  EXPECT_EQ(p.samples.size(), static_cast<size_t>(p.width) * p.height) << path;
  return p;
}

// The multi-scale score of luma planes against the published definition put
// together from scikit-image: at each of the five scales (2 x 2 means from
// one to the next) its structural_similarity with the Gaussian window of
// sigma 1.5 and population covariances gives the mean SSIM, and with a
// luminance constant so large that the luminance term is 1, the mean
// contrast-structure; the score is the product of scales 1-4's
// contrast-structure and scale 5's SSIM raised to the paper's exponents.
// The distortions (JPEG at three qualities from Pillow, blur, noise) are
// made by Pillow and numpy. No published MS-SSIM program is packaged for
// this system to compare against; this builds the definition from an
// independent single-scale one.
TEST(PerceptualScore, MultiScaleMatchesTheDefinitionBuiltFromScikitImage) {
  const char* python = "/usr/bin/python3";
  const test::TProcessResult probe =
      test::RunProcess(python, {"-c", "import skimage.metrics, numpy, PIL; print(skimage.__version__)"});
  if (probe.status != 0) GTEST_SKIP() << "scikit-image (python3-skimage) not installed";
  test::TTempDir dir;
  const TPlane original = Scene(256, 200, 10, 11);
  WritePgm(dir / "a.pgm", original);
  const std::string script =
      "import sys, os, numpy, PIL.Image, PIL.ImageFilter\n"
      "from skimage.metrics import structural_similarity as ssim\n"
      "d = sys.argv[1]\n"
      "a = PIL.Image.open(os.path.join(d, 'a.pgm'))\n"
      "rng = numpy.random.default_rng(5)\n"
      "noisy = numpy.clip(numpy.asarray(a, dtype=numpy.float64) + rng.normal(0, 12, (a.height, a.width)), 0, 255)\n"
      "others = {'blur': a.filter(PIL.ImageFilter.GaussianBlur(1.2)),\n"
      "          'noise': PIL.Image.fromarray(numpy.round(noisy).astype(numpy.uint8))}\n"
      "for q in (10, 40, 80):\n"
      "    a.save(os.path.join(d, 'q.jpg'), quality=q)\n"
      "    others['jpeg%d' % q] = PIL.Image.open(os.path.join(d, 'q.jpg')).convert('L')\n"
      "def half(x):\n"
      "    h, w = x.shape[0] // 2 * 2, x.shape[1] // 2 * 2\n"
      "    x = x[:h, :w]\n"
      "    return (x[0::2, 0::2] + x[0::2, 1::2] + x[1::2, 0::2] + x[1::2, 1::2]) / 4\n"
      "weights = [0.0448, 0.2856, 0.3001, 0.2363, 0.1333]\n"
      "for name, b in sorted(others.items()):\n"
      "    b.save(os.path.join(d, name + '.pgm'))\n"
      "    x = numpy.asarray(a, dtype=numpy.float64)\n"
      "    y = numpy.asarray(b, dtype=numpy.float64)\n"
      "    score = 1.0\n"
      "    for s in range(5):\n"
      "        args = dict(gaussian_weights=True, sigma=1.5, use_sample_covariance=False, data_range=255)\n"
      "        if s < 4:\n"
      "            score *= ssim(x, y, K1=1e6, **args) ** weights[s]\n"
      "            x, y = half(x), half(y)\n"
      "        else:\n"
      "            score *= ssim(x, y, **args) ** weights[s]\n"
      "    print(name, '%.10f' % score)\n";
  const test::TProcessResult r = test::RunProcess(python, {"-c", script, dir.Path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string name;
  double theirs = 0;
  int compared = 0;
  double previousJpeg = 0;
  while (lines >> name >> theirs) {
    SCOPED_TRACE(name);
    const TPlane other = ReadPgm(dir / (name + ".pgm"));
    ASSERT_EQ(other.samples.size(), original.samples.size());
    const double ours = MsSsim(original, other);
    EXPECT_NEAR(ours, theirs, 1e-6);
    EXPECT_LT(ours, 1.0);
    // JPEG qualities come in rising order: the score rises with them.
    if (name.rfind("jpeg", 0) == 0) {
      EXPECT_GT(ours, previousJpeg);
      previousJpeg = ours;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 5) << r.out;
}

// Identical pictures score 1; the score falls with the quality of real
// encodings and is the same whichever picture is taken as the original.
TEST(PerceptualScore, FallsWithQuality) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.SetSize(400, 300);
  const TPlane r = Scene(400, 300, 10, 3), g = Scene(400, 300, 6, 5), b = Map(Scene(400, 300, 8, 9), 0.5f, 60);
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 400; ++x) {
      uint8_t* p = raster.ScanLine(y) + x * 3;
      p[0] = static_cast<uint8_t>(b.At(x, y));
      p[1] = static_cast<uint8_t>(g.At(x, y));
      p[2] = static_cast<uint8_t>(r.At(x, y));
    }
  const TPerceptualReference reference(raster);
  EXPECT_DOUBLE_EQ(reference.Score(raster), 1.0);
  const auto decoded = [&](int q) {
    TMemoryStream stream(EncodeJpeg(raster, q));
    TJPEGImage jpeg;
    jpeg.LoadFromStream(stream);
    return jpeg.Bitmap();
  };
  double previous = 1.0;
  for (const int q : {100, 90, 70, 40, 15, 3}) {
    SCOPED_TRACE("quality " + std::to_string(q));
    const TBitmap candidate = decoded(q);
    const double score = reference.Score(candidate);
    EXPECT_LT(score, previous);
    EXPECT_GT(score, 0.0);
    EXPECT_NEAR(score, PerceptualScore(candidate, raster), 1e-6);
    previous = score;
  }
}

// A JPEG scored from its bytes, decoded row by row, scores exactly as its
// decoded raster does, on one thread or several: odd sizes (the last chroma row and column), one-row
// and one-column pictures, every chroma sampling, progressive files, and a
// grayscale JPEG (from cjpeg) that takes the way through a raster.
TEST(PerceptualScore, ScoreOfBytesIsTheScoreOfTheDecodedRaster) {
  const auto picture = [](int32_t w, int32_t h) {
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(w, h);
    const TPlane r = Scene(w, h, 10, 3), g = Scene(w, h, 6, 5), b = Map(Scene(w, h, 8, 9), 0.5f, 60);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = raster.ScanLine(y) + x * 3;
        p[0] = static_cast<uint8_t>(b.At(x, y));
        p[1] = static_cast<uint8_t>(g.At(x, y));
        p[2] = static_cast<uint8_t>(r.At(x, y));
      }
    return raster;
  };
  const struct {
    int32_t w, h;
    TJpegEncodeSettings settings;
  } cases[] = {
      {97, 83, {}},
      {301, 203, {true, true, TChromaSampling::cs420}},
      {200, 157, {false, false, TChromaSampling::cs422}},
      {64, 64, {false, false, TChromaSampling::cs444}},
      {1, 40, {}},
      {40, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const TBitmap raster = picture(c.w, c.h);
    const TPerceptualReference reference(raster);
    const std::vector<uint8_t> bytes = EncodeJpeg(raster, 30, c.settings);
    TMemoryStream stream(bytes);
    TJPEGImage jpeg;
    jpeg.LoadFromStream(stream);
    const double fromRaster = reference.Score(jpeg.Bitmap());
    EXPECT_LT(fromRaster, 1.0);
    EXPECT_EQ(reference.ScoreJpeg(bytes), fromRaster);
    // Shared among threads, the work gives the same score.
    EXPECT_EQ(reference.ScoreJpeg(bytes, 3), fromRaster);
    EXPECT_EQ(reference.Score(jpeg.Bitmap(), 2), fromRaster);
  }
  const std::string cjpeg = test::FindProgram("cjpeg");
  if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  test::TTempDir dir;
  const TPlane gray = Scene(120, 90, 12, 4);
  WritePgm(dir / "gray.pgm", gray);
  const test::TProcessResult r = test::RunProcess(
      cjpeg, {"-grayscale", "-quality", "40", "-outfile", (dir / "gray.jpg").string(), (dir / "gray.pgm").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  TJPEGImage jpeg;
  jpeg.LoadFromFile(dir / "gray.jpg");
  TBitmap original;
  original.SetPixelFormat(TPixelFormat::pf24bit);
  original.SetSize(120, 90);
  for (int32_t y = 0; y < 90; ++y)
    for (int32_t x = 0; x < 120; ++x) std::fill_n(original.ScanLine(y) + x * 3, 3, static_cast<uint8_t>(gray.At(x, y)));
  const TPerceptualReference reference(original);
  const std::vector<uint8_t> bytes(jpeg.Data().begin(), jpeg.Data().end());
  EXPECT_EQ(reference.ScoreJpeg(bytes), reference.Score(jpeg.Bitmap()));
}

// Planes too small for five scales, or for one window, still score.
TEST(PerceptualScore, SmallPlanes) {
  for (const int side : {3, 11, 40, 175, 176}) {
    SCOPED_TRACE(side);
    const TPlane a = Scene(side, side, 5, 1);
    EXPECT_NEAR(MsSsim(a, a), 1.0, 1e-9);
    const double other = MsSsim(a, Map(a, 0.5f, 20));
    EXPECT_LT(other, 1.0);
    EXPECT_GT(other, 0.0);
  }
}

}  // namespace
}  // namespace kelprix
