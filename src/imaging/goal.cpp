#include "imaging/goal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/msssim.h"
#include "imaging/squeeze.h"
#include "platform/bitmap.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

unsigned Workers(const TGoalTuning& tuning) {
  if (tuning.threads) return tuning.threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Runs `work(i)` for i in 0..n-1, on n threads (the calling one among them);
// the first failure is raised once all have ended.
void RunAll(size_t n, const std::function<void(size_t)>& work) {
  std::vector<std::exception_ptr> failures(n);
  std::vector<std::thread> threads;
  const auto guarded = [&](size_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      guarded(i);  // no thread to be had: here, in turn
    }
  }
  if (n) guarded(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// The search for the highest x in 1..top that "fits", over a measure that
// mostly fits for low x and not for high x (a size within a budget, a score
// still below a threshold). It keeps `lo`, the highest x known to fit (0:
// none yet), and `hi`, the lowest x above it known not to fit (top + 1: none
// yet), and tries candidates strictly between them, several at once, until
// they are neighbours. A measure that does not change in step with x can
// hide a higher x that fits, but lo always fits and lo + 1 never does.
class TBoundarySearch {
 public:
  struct TProbe {
    bool fits = false;
    double value = 0;  // what was measured (a size, a score)
    std::vector<uint8_t> bytes;
  };
  // Measures x, on as many threads as given (the workers a round leaves to
  // each of its probes).
  using TMeasure = std::function<TProbe(int x, unsigned threads)>;
  // A guess of the boundary, and how many values around it to try (0: one
  // per worker).
  struct TGuess {
    int x = 0;  // 0: no guess
    unsigned probes = 0;
  };
  // A guess from what was measured.
  using THint = std::function<TGuess(int lo, int hi, const std::map<int, double>& values)>;

  TBoundarySearch(int top, unsigned workers, TMeasure measure)
      : fTop(top), fWorkers(std::max(1u, workers)), fMeasure(std::move(measure)), fHi(top + 1) {}

  // Runs the search; `hint` is asked before each round, at most `hints`
  // times, for the boundary to try first. `afterRound` is called after each.
  void Run(const THint& hint, int hints, const std::function<void()>& afterRound = {}) {
    while (fHi - fLo > 1) {
      std::vector<int> probes;
      if (hint && hints > 0) {
        --hints;
        if (const TGuess guess = hint(fLo, fHi, fValues); guess.x > 0)
          probes = Around(guess.x, guess.probes ? std::min(guess.probes, fWorkers) : fWorkers);
      }
      if (probes.empty()) probes = Spread();
      Measure(probes);
      if (afterRound) afterRound();
    }
  }

  int Lo() const { return fLo; }
  int Hi() const { return fHi; }
  // The probes at lo and hi (empty when not measured: 0 or top + 1).
  TProbe& LoProbe() { return fLo > 0 ? fProbes[fLo] : fNone; }
  TProbe& HiProbe() { return fHi <= fTop ? fProbes[fHi] : fNone; }
  const std::map<int, double>& Values() const { return fValues; }
  int Measured() const { return static_cast<int>(fValues.size()); }

 private:
  // The guess and the value above it (the two sides of a boundary at the
  // guess), then values further out, as many as there are workers.
  std::vector<int> Around(int guess, unsigned count) const {
    std::vector<int> probes;
    for (int step = 0; probes.size() < count && step < fTop + 1; ++step) {
      for (const int x : {guess - step, guess + 1 + step})
        if (x > fLo && x < fHi && probes.size() < count && std::find(probes.begin(), probes.end(), x) == probes.end())
          probes.push_back(x);
      if (guess - step <= fLo && guess + 1 + step >= fHi) break;
    }
    return probes;
  }

  // Evenly between the bounds.
  std::vector<int> Spread() const {
    std::vector<int> probes;
    const int gap = fHi - fLo;
    const int n = std::min<int>(static_cast<int>(fWorkers), gap - 1);
    for (int i = 1; i <= n; ++i) {
      const int x = fLo + static_cast<int>(static_cast<int64_t>(gap) * i / (n + 1));
      if (x > fLo && x < fHi && (probes.empty() || probes.back() != x)) probes.push_back(x);
    }
    return probes;
  }

  void Measure(const std::vector<int>& probes) {
    std::vector<TProbe> results(probes.size());
    const unsigned threads =
        std::max<unsigned>(1, fWorkers / static_cast<unsigned>(std::max<size_t>(1, probes.size())));
    RunAll(probes.size(), [&](size_t i) { results[i] = fMeasure(probes[i], threads); });
    for (size_t i = 0; i < probes.size(); ++i) {
      fValues[probes[i]] = results[i].value;
      fProbes[probes[i]] = std::move(results[i]);
    }
    // The highest that fits becomes lo; hi the lowest above it that does not.
    for (const auto& [x, probe] : fProbes)
      if (probe.fits && x > fLo) fLo = x;
    fHi = fTop + 1;
    for (const auto& [x, probe] : fProbes)
      if (x > fLo && !probe.fits) {
        fHi = x;
        break;
      }
  }

  const int fTop;
  const unsigned fWorkers;
  const TMeasure fMeasure;
  int fLo = 0;
  int fHi;
  std::map<int, double> fValues;
  // Every probe measured (encoded bytes are small beside the raster).
  std::map<int, TProbe> fProbes;
  TProbe fNone;
};

// The measured x whose value came nearest `target`.
std::pair<int, double> Nearest(const std::map<int, double>& values, double target) {
  auto nearest = values.begin();
  for (auto it = values.begin(); it != values.end(); ++it)
    if (std::fabs(it->second - target) < std::fabs(nearest->second - target)) nearest = it;
  return *nearest;
}

// Rows of one band of the sample: the tallest MCU of the encoder, so that a
// band stacks into the sample as it was coded in the picture.
constexpr int32_t kBandRows = 16;
// Rasters of fewer bands are searched without a model.
constexpr int32_t kModelMinBands = 64;
// One band in this many is sampled.
constexpr int32_t kBandStep = 8;

// Every kBandStep-th band of kBandRows rows of `raster`, stacked, as a raster
// of its format (24-bit for other than 24 or 32-bit ones). The encoder codes
// each band as it codes those rows of the whole picture (its blocks and
// 4:2:0 means lie within a band).
TBitmap BandSample(const TBitmap& raster) {
  const int32_t bands = (raster.Height() + kBandRows - 1) / kBandRows;
  const int32_t sampled = (bands + kBandStep - 1) / kBandStep;
  // Only rasters of other formats are converted: a whole copy of a large
  // one costs more than the sample's searches.
  std::optional<TBitmap> converted;
  const TBitmap& source = TrueColourRaster(raster, converted);
  TBitmap sample;
  sample.SetPixelFormat(source.PixelFormat());
  sample.SetSize(raster.Width(), sampled * kBandRows);
  const size_t rowBytes = static_cast<size_t>(raster.Width()) * (source.PixelFormat() == TPixelFormat::pf32bit ? 4 : 3);
  int32_t y = 0;
  for (int32_t band = 0; band < bands; band += kBandStep)
    for (int32_t r = 0; r < kBandRows; ++r, ++y)
      std::copy_n(source.ScanLine(std::min(band * kBandRows + r, raster.Height() - 1)), rowBytes, sample.ScanLine(y));
  return sample;
}

bool Sampled(const TBitmap& raster, const TGoalTuning& tuning) {
  return tuning.sizeModel && (raster.Height() + kBandRows - 1) / kBandRows >= kModelMinBands;
}

// A size model from a sample of the raster (BandSample). An encoding of the
// whole raster is guessed as the sample's scan data scaled by the rows'
// ratio, plus the headers.
class TSizeModel {
 public:
  TSizeModel(const TBitmap& raster, const TJpegEncodeSettings& settings, const TJpegMetadata* metadata)
      : fSettings(settings), fMetadata(metadata), fSample(BandSample(raster)) {
    fRatio = static_cast<double>(raster.Height()) / static_cast<double>(fSample.Height());
    fTiny.SetPixelFormat(TPixelFormat::pf24bit);
    fTiny.SetSize(1, 1);
  }

  // The guessed size at each quality, measuring the sample where needed.
  int64_t Guess(int quality) {
    if (auto it = fGuesses.find(quality); it != fGuesses.end()) return it->second;
    const double headers = static_cast<double>(EncodeJpeg(fTiny, quality, fSettings, fMetadata).size());
    const double sample = static_cast<double>(EncodeJpeg(fSample, quality, fSettings, fMetadata).size());
    const auto guess = static_cast<int64_t>(headers + (sample - headers) * fRatio);
    return fGuesses[quality] = guess;
  }

  // The highest quality whose guess, scaled by `correction`, fits `budget`
  // (0 when none does), by bisection on the guesses.
  int Predict(int64_t budget, double correction) {
    int lo = 0, hi = 101;
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (static_cast<double>(Guess(mid)) * correction <= static_cast<double>(budget))
        lo = mid;
      else
        hi = mid;
    }
    return lo;
  }

 private:
  const TJpegEncodeSettings fSettings;
  const TJpegMetadata* const fMetadata;
  TBitmap fSample;
  TBitmap fTiny;
  double fRatio = 1;
  std::map<int, int64_t> fGuesses;
};

}  // namespace

TSizeFit FitQualityToSize(const TBitmap& raster, int64_t maxBytes, const TJpegEncodeSettings& settings,
                          const TJpegMetadata* metadata, const TGoalTuning& tuning) {
  TSizeFit fit;
  if (raster.Width() <= 0 || raster.Height() <= 0) {
    fit.fits = maxBytes >= 0;
    fit.quality = fit.fits ? 100 : 1;
    return fit;
  }
  TBoundarySearch search(100, Workers(tuning), [&](int q, unsigned) {
    TBoundarySearch::TProbe probe;
    probe.bytes = EncodeJpeg(raster, q, settings, metadata);
    probe.value = static_cast<double>(probe.bytes.size());
    probe.fits = static_cast<int64_t>(probe.bytes.size()) <= maxBytes;
    return probe;
  });
  std::optional<TSizeModel> model;
  if (Sampled(raster, tuning)) model.emplace(raster, settings, metadata);
  // The model's guess first; then, scaled by how far it was off where it was
  // measured, once more; then plain bisection.
  search.Run(
      [&](int, int, const std::map<int, double>& values) -> TBoundarySearch::TGuess {
        if (!model) return {};
        double correction = 1;
        if (!values.empty()) {
          const auto [q, size] = Nearest(values, static_cast<double>(maxBytes));
          correction = size / static_cast<double>(model->Guess(q));
        }
        return {std::max(1, model->Predict(maxBytes, correction))};
      },
      model ? 2 : 0,
      [&] {
        if (tuning.onRound) tuning.onRound(search.Measured());
      });
  fit.encodes = search.Measured();
  fit.fits = search.Lo() > 0;
  fit.quality = fit.fits ? search.Lo() : 1;
  fit.bytes = std::move(fit.fits ? search.LoProbe().bytes : search.HiProbe().bytes);
  return fit;
}

TSizeFit FitQualityToSize(const TJPEGImage& held, int64_t maxBytes, const TGoalTuning& tuning) {
  return FitQualityToSize(held.Bitmap(), maxBytes, held.EncodeSettings(), held.Metadata().get(), tuning);
}

TScoreFit FitQualityToScore(const TBitmap& raster, double threshold, int top, const TJpegEncodeSettings& settings,
                            const TJpegMetadata* metadata, const TGoalTuning& tuning) {
  TScoreFit fit;
  top = std::clamp(top, 1, 100);
  // "Fits" here means still below the threshold: the boundary's upper side is
  // the answer.
  const auto scorer = [&](const TBitmap& original, std::shared_ptr<const TPerceptualReference> reference) {
    return [&, reference = std::move(reference)](int q, unsigned threads) {
      TBoundarySearch::TProbe probe;
      probe.bytes = EncodeJpeg(original, q, settings, metadata);
      probe.value = reference->ScoreJpeg(probe.bytes, threads);
      probe.fits = probe.value < threshold;
      return probe;
    };
  };
  const auto makeReference = [](const TBitmap& original) {
    return std::make_shared<const TPerceptualReference>(original);
  };
  // Each round aims at the boundary where a line through two measured scores
  // crosses the threshold, on log(1 - score), which falls about evenly with
  // the quality: the two either side of the boundary when both are known,
  // else the two nearest it, on the side measured. Only the qualities the
  // boundary there still needs are tried (the one below it, and it), so a
  // boundary one step from the last is settled by one candidate with every
  // worker on its score. `guess`, from a smaller sample (the highest quality
  // below the threshold there), starts the search: its boundary is tried
  // first (the top alone when nothing reached the threshold on the sample).
  const auto distance = [](double score) { return std::log(std::max(1e-9, 1 - score)); };
  // The quality at which the scores `values` (a sample's) would cross the
  // threshold, were each as much higher on log(1 - score) as at `x`, whose
  // score on the whole raster is `score`: a sample's scores differ from the
  // whole's by about the same there at every quality near the boundary, even
  // where that difference is many steps. Nothing when the sample's scores
  // do not reach that far.
  const auto alongSample = [&](const std::map<int, double>& values, int x, double score) -> std::optional<double> {
    // The sample's on log(1 - score) at x, from its two measured nearest it
    // (one each side where it has them).
    auto above = values.lower_bound(x);
    if (above == values.end()) above = std::prev(above);
    if (above == values.begin()) ++above;
    if (above == values.end()) return std::nullopt;
    const auto below = std::prev(above);
    const double s0 = distance(below->second), s1 = distance(above->second);
    if (!(s0 > s1)) return std::nullopt;
    const double at = s0 + (s1 - s0) * (x - below->first) / (above->first - below->first);
    const double target = distance(threshold) - (distance(score) - at);
    for (auto it = values.begin(); std::next(it) != values.end(); ++it) {
      const double d0 = distance(it->second), d1 = distance(std::next(it)->second);
      if (d0 > target && d1 <= target && d0 > d1)
        return it->first + (std::next(it)->first - it->first) * (d0 - target) / (d0 - d1);
    }
    return std::nullopt;
  };
  const auto runFrom = [&](TBoundarySearch& search, int guess, int done, const std::map<int, double>* sample) {
    search.Run(
        [&](int lo, int hi, const std::map<int, double>& values) -> TBoundarySearch::TGuess {
          // The qualities a boundary at b still needs: b - 1 and b, less the
          // ones already known (lo, hi).
          const auto aimAt = [&](int b) -> TBoundarySearch::TGuess {
            b = std::clamp(b, lo + 1, hi);
            if (b == 1) return {1, 1};
            return {b - 1, (b - 1 > lo ? 1u : 0u) + (b < hi ? 1u : 0u)};
          };
          if (values.empty()) {
            if (guess <= 0) return {};
            return guess >= top ? TBoundarySearch::TGuess{top, 1} : aimAt(guess + 1);
          }
          const bool bracketed = lo > 0 && hi <= top;
          int x0 = lo, x1 = hi;
          if (!bracketed) {
            // Every measured score on one side: its two nearest the
            // boundary, or a step past the one there is.
            const bool below = hi > top;
            if (values.size() < 2) return aimAt(below ? lo + 1 : hi);
            x0 = below ? std::prev(values.end(), 2)->first : values.begin()->first;
            x1 = below ? std::prev(values.end())->first : std::next(values.begin())->first;
          }
          if (!bracketed && sample) {
            const int nearest = hi > top ? lo : hi;
            if (const std::optional<double> crossing = alongSample(*sample, nearest, values.at(nearest)))
              return aimAt(static_cast<int>(std::ceil(*crossing)));
          }
          const double d0 = distance(values.at(x0)), d1 = distance(values.at(x1)), target = distance(threshold);
          if (!(d0 > d1)) return bracketed ? TBoundarySearch::TGuess{} : aimAt(hi > top ? lo + 1 : hi);
          const double crossing = x0 + (x1 - x0) * (d0 - target) / (d0 - d1);
          // Beyond the measured scores, at most kLeap steps.
          constexpr int kLeap = 8;
          const int from = bracketed || hi > top ? lo : std::max(lo, hi - kLeap);
          const int to = bracketed || lo == 0 ? hi : std::min(hi, lo + kLeap);
          return aimAt(
              static_cast<int>(std::ceil(std::clamp(crossing, static_cast<double>(from), static_cast<double>(to)))));
        },
        8,
        [&] {
          if (tuning.onRound) tuning.onRound(done + search.Measured());
        });
  };
  // A large raster is searched on a sample of its rows first, at an eighth
  // of the cost; the whole raster's search then starts at the sample's
  // boundary. The whole raster's planes are made
  // meanwhile, on a thread of their own (the sample's rounds leave the
  // processors idle between candidates).
  int guess = 0, sampleEncodes = 0;
  std::map<int, double> sampleValues;
  std::shared_ptr<const TPerceptualReference> reference;
  if (Sampled(raster, tuning)) {
    std::exception_ptr failure;
    std::thread maker;
    const auto make = [&] {
      try {
        reference = makeReference(raster);
      } catch (...) {
        failure = std::current_exception();
      }
    };
    if (Workers(tuning) > 1) {
      try {
        maker = std::thread(make);
      } catch (const std::system_error&) {
      }
    }
    {
      // Joined however the sample's search ends.
      struct TJoin {
        std::thread& thread;
        ~TJoin() {
          if (thread.joinable()) thread.join();
        }
      } join{maker};
      const TBitmap sample = BandSample(raster);
      TBoundarySearch search(top, Workers(tuning), scorer(sample, makeReference(sample)));
      runFrom(search, 0, 0, nullptr);
      sampleValues = search.Values();
      guess = search.Hi() - 1;
      sampleEncodes = search.Measured();
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (!reference) reference = makeReference(raster);
  TBoundarySearch search(top, Workers(tuning), scorer(raster, reference));
  runFrom(search, guess, sampleEncodes, sampleValues.empty() ? nullptr : &sampleValues);
  fit.encodes = search.Measured();
  fit.reached = search.Hi() <= top;
  TBoundarySearch::TProbe& chosen = fit.reached ? search.HiProbe() : search.LoProbe();
  fit.quality = fit.reached ? search.Hi() : top;
  fit.score = chosen.value;
  fit.bytes = std::move(chosen.bytes);
  return fit;
}

TScoreFit FitQualityToScore(const TJPEGImage& held, double threshold, int top, const TGoalTuning& tuning) {
  return FitQualityToScore(held.Bitmap(), threshold, top, held.EncodeSettings(), held.Metadata().get(), tuning);
}

std::optional<int64_t> ParseByteSize(const std::string& text) {
  // A number (decimals allowed with a suffix), then K, KB, M, MB, G or GB
  // in either case, or nothing.
  size_t end = text.size();
  int64_t unit = 1;
  std::string suffix;
  while (end > 0 && std::isalpha(static_cast<unsigned char>(text[end - 1]))) --end;
  for (size_t i = end; i < text.size(); ++i)
    suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  if (suffix == "K" || suffix == "KB")
    unit = 1024;
  else if (suffix == "M" || suffix == "MB")
    unit = 1024 * 1024;
  else if (suffix == "G" || suffix == "GB")
    unit = int64_t{1024} * 1024 * 1024;
  else if (!suffix.empty() && suffix != "B")
    return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  if (end == 0 || ec != std::errc() || ptr != text.data() + end || !(value > 0)) return std::nullopt;
  const double bytes = std::floor(value * static_cast<double>(unit));
  if (bytes < 1) return std::nullopt;
  if (unit == 1 && bytes != value) return std::nullopt;  // a part of a byte
  if (bytes > 1e15) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

int32_t HeightForWidth(int32_t width, int32_t fullWidth, int32_t fullHeight) {
  if (fullWidth <= 0) return 1;
  const auto h = static_cast<int32_t>(
      std::llround(static_cast<double>(width) * static_cast<double>(fullHeight) / static_cast<double>(fullWidth)));
  return std::max(1, h);
}

TScaleFit FitScaleToSize(const TJPEGImage& held, int64_t maxBytes, int quality, const TGoalTuning& tuning) {
  TScaleFit fit;
  const int32_t fullWidth = held.Width(), fullHeight = held.Height();
  if (fullWidth <= 0 || fullHeight <= 0) return fit;
  const unsigned workers = Workers(tuning);
  TResampleTuning resampling;
  if (workers > 1) resampling.threads = 1;
  TBoundarySearch search(fullWidth, workers, [&](int w, unsigned) {
    TJPEGImage copy(held);
    if (w != fullWidth)
      ResizeJpeg(copy, Rect(0, 0, w, HeightForWidth(w, fullWidth, fullHeight)), kLanczos3Filter, resampling);
    TBoundarySearch::TProbe probe;
    const size_t size = EncodeJpeg(copy.Bitmap(), quality, copy.EncodeSettings(), copy.Metadata().get()).size();
    probe.value = static_cast<double>(size);
    probe.fits = static_cast<int64_t>(size) <= maxBytes;
    return probe;
  });
  // Sizes grow about as the pixel count: from the width measured nearest the
  // budget, the width whose area would take the budget.
  search.Run(
      [&](int, int, const std::map<int, double>& values) -> TBoundarySearch::TGuess {
        if (values.empty()) return {};
        const auto [w, size] = Nearest(values, static_cast<double>(maxBytes));
        const double scale = std::sqrt(static_cast<double>(maxBytes) / size);
        return {std::clamp(static_cast<int>(w * scale), 1, fullWidth)};
      },
      3,
      [&] {
        if (tuning.onRound) tuning.onRound(search.Measured());
      });
  fit.encodes = search.Measured();
  fit.fits = search.Lo() > 0;
  if (fit.fits) {
    fit.width = search.Lo();
    fit.height = HeightForWidth(fit.width, fullWidth, fullHeight);
    fit.bytes = static_cast<int64_t>(search.Values().at(fit.width));
  }
  return fit;
}

}  // namespace kelprix
