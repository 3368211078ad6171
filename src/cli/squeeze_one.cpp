#include "cli/squeeze_one.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "cli/raster_out.h"
#include "formats/registry.h"
#include "imaging/goal.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/graphic.h"
#include "platform/messages.h"
#include "platform/savefile.h"
#include "platform/stream.h"

namespace kelprix::cli {

namespace fs = std::filesystem;

namespace {

// A picture that no quality squeezes into the size asked for.
constexpr const char* kNoQualityFits =
    "Does not fit in %lld bytes: quality 1 takes %lld bytes. At quality %d it fits at %d x %d pixels "
    "(--shrink-to-fit resizes it so).";
constexpr const char* kNothingFits =
    "Does not fit in %lld bytes: quality 1 takes %lld bytes, and no smaller size fits at quality %d.";

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// True when the source is better left as it is: the JPEG is not smaller
// (--skip-if-larger) or saves less than --min-savings percent of it.
bool KeepsSource(int64_t jpegBytes, int64_t sourceBytes, const TOptions& opt) {
  if (opt.skipIfLarger && jpegBytes >= sourceBytes) return true;
  return opt.minSavings &&
         static_cast<double>(sourceBytes - jpegBytes) * 100.0 < *opt.minSavings * static_cast<double>(sourceBytes);
}

// A source the JPEG picture class reads: its bytes are a JPEG file already.
bool IsJpegSource(const fs::path& path) {
  const TGraphicClass* cls = GetFileFormats().FindByExtension(ExtractExtension(path));
  return cls && cls->InheritsFrom(TJPEGImage::StaticClass());
}

std::vector<uint8_t> ReadWholeFile(const fs::path& path) {
  TFileStream in(path, TFileStream::TMode::fmOpenRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.Size()));
  in.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// Creates the folders down to `folder`; another worker may create the same
// ones at the same time.
void MakeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec && !fs::is_directory(folder))
    throw EFCreateError(Format(msg::kFileCreateError, folder.string().c_str(), ec.message().c_str()));
}

}  // namespace

fs::path FixedTarget(const TBatchItem& item, const TOptions& opt) {
  if (opt.output) return *opt.output;
  if (opt.outDir) return *opt.outDir / item.mirrored;
  if (opt.beside && (opt.overwrite || opt.skipExisting)) return ChangeExt(item.file, ".jpg");
  return {};
}

TFileResult SqueezeOne(const TBatchItem& item, const TOptions& opt, unsigned workers, const TInputFiles& inputs,
                       const fs::path& earlier, const fs::path& earlierOutput) {
  const fs::path& path = item.file;
  TFileResult r;
  r.path = path;
  try {
    if (!item.error.empty())
      throw EFOpenError(Format(msg::kFolderReadError, path.string().c_str(), item.error.c_str()));
    const fs::path fixed = FixedTarget(item, opt);
    r.target = fixed;
    // The batch runs the inputs of one output name in order, so an earlier
    // one's output (in a dry run only in its report) is this very file. No
    // option lets it be replaced: the outputs of one batch never replace each
    // other.
    const bool earlierWrote = !fixed.empty() && !earlierOutput.empty();
    if (!fixed.empty() && (earlierWrote || Exists(fixed))) {
      if (opt.skipExisting) {
        r.ok = true;
        r.outcome = TOutcome::ocSkipped;
        r.sourceBytes = SourceFileSize(path);
        return r;
      }
      if (earlierWrote)
        throw EFileExists(Format(msg::kOutputOfEarlierInput, fixed.string().c_str(), earlier.string().c_str()));
      if (opt.outDir && !opt.overwrite) throw EFileExists(Format(msg::kOutputExists, fixed.string().c_str()));
    }
    // Named outputs are known before anything is loaded.
    if (!fixed.empty()) CheckOutputTarget(fixed, path, true, inputs, opt.overwrite);
    if (opt.raster) CheckOutputTarget(*opt.raster, path, false, inputs, opt.overwrite);
    // Workers already keep the processors busy: a resize of theirs runs on
    // their own thread alone.
    TResampleTuning resampling;
    if (workers > 1) resampling.threads = 1;
    TPicture held, display;
    std::optional<TRasterFileWriter> rasterWriter;
    r.quality = opt.quality;
    if (opt.operations.empty() && !opt.maxBytes && !opt.autoScore) {
      // Nothing after the encoding looks at the raster unless it is
      // written: the rows may stream from the reader into the encoder.
      TSqueezeOptions squeeze = opt.squeeze;
      squeeze.streamRows = !opt.raster;
      r.jpegBytes = SqueezeFile(path, held, &display, opt.quality, squeeze, &r.warnings);
      r.captionWidth = display.Width();
      r.captionHeight = display.Height();
    } else {
      // Only the last result is encoded: the encodings the window makes after
      // each command change nothing that the end result shows.
      SqueezeFile(path, held, nullptr, opt.quality, opt.squeeze, &r.warnings);
      auto& jpeg = dynamic_cast<TJPEGImage&>(*held.Graphic());
      r.captionWidth = jpeg.Width();
      r.captionHeight = jpeg.Height();
      for (size_t i = 0; i < opt.operations.size(); ++i) {
        const TOperation& op = opt.operations[i];
        // The raster file of a final quarter turn is written while the
        // turned rows are made, so that it starts out to the device early.
        std::optional<TRowFeedListener> listener;
        if (i + 1 == opt.operations.size() && opt.raster && !opt.dryRun)
          listener.emplace([&](const TBitmap& fed) {
            rasterWriter.emplace(fed, *opt.raster);
            return true;
          });
        switch (op.kind) {
          case TOperation::TKind::okRotateRight:
            RotateJpegRight(jpeg);
            break;
          case TOperation::TKind::okRotateLeft:
            RotateJpegLeft(jpeg);
            break;
          case TOperation::TKind::okResize:
            // Never reloads the source first, as answering No to the window's
            // question would: every step works on the result of the one before.
            ResizeJpeg(jpeg, ComputeTargetRect(jpeg, op.mode, op.value), opt.filter, resampling);
            r.captionWidth = jpeg.Width();
            r.captionHeight = jpeg.Height();
            break;
        }
      }
      if (opt.maxBytes || opt.autoScore) {
        // The searches' own encodings are the result: nothing is encoded again.
        TGoalTuning tuning;
        if (workers > 1) tuning.threads = 1;
        int quality = 100;
        std::vector<uint8_t> bytes;
        if (opt.maxBytes) {
          TSizeFit fit = FitQualityToSize(jpeg, *opt.maxBytes, tuning);
          if (!fit.fits) {
            const int floor = opt.floorQuality.value_or(kDefaultFloorQuality);
            const TScaleFit scale = FitScaleToSize(jpeg, *opt.maxBytes, floor, tuning);
            const auto quality1 = static_cast<long long>(fit.bytes.size());
            const auto budget = static_cast<long long>(*opt.maxBytes);
            if (!scale.fits) throw Exception(Format(kNothingFits, budget, quality1, floor));
            if (!opt.shrinkToFit)
              throw Exception(Format(kNoQualityFits, budget, quality1, floor, scale.width, scale.height));
            ResizeJpeg(jpeg, Rect(0, 0, scale.width, scale.height), kLanczos3Filter, resampling);
            r.captionWidth = jpeg.Width();
            r.captionHeight = jpeg.Height();
            r.shrunk = true;
            fit.quality = floor;
            fit.bytes = EncodeJpeg(jpeg.Bitmap(), floor, jpeg.EncodeSettings(), jpeg.Metadata().get());
          }
          quality = fit.quality;
          bytes = std::move(fit.bytes);
        }
        if (opt.autoScore) {
          // Below the size's quality only: the stricter goal wins.
          TScoreFit fit = FitQualityToScore(jpeg, *opt.autoScore, quality, tuning);
          r.score = fit.score;
          if (fit.quality < quality || bytes.empty()) {
            quality = fit.quality;
            bytes = std::move(fit.bytes);
          }
        }
        if (opt.raster && !opt.dryRun && !rasterWriter) rasterWriter.emplace(jpeg.Bitmap(), *opt.raster);
        r.quality = quality;
        r.jpegBytes = static_cast<int64_t>(bytes.size());
        TMemoryStream stream(std::move(bytes));
        auto shown = std::make_unique<TJPEGImage>();
        shown->SetCompressionQuality(quality);
        shown->LoadFromStream(stream);
        display.TakeGraphic(std::move(shown));
      } else {
        // The raster file is written while the result is encoded.
        if (opt.raster && !opt.dryRun && !rasterWriter) rasterWriter.emplace(jpeg.Bitmap(), *opt.raster);
        r.jpegBytes = EncodeToView(jpeg, display, opt.quality);
      }
    }
    r.sourceBytes = SourceFileSize(path);
    r.width = display.Width();
    r.height = display.Height();

    const bool hasOutput = (opt.output || opt.outDir || opt.beside) && display.Graphic();
    r.outcome = hasOutput ? TOutcome::ocWritten : TOutcome::ocMeasured;
    if (KeepsSource(r.jpegBytes, r.sourceBytes, opt)) {
      // The source's bytes can stand in for the JPEG only where they are a
      // JPEG file and would land somewhere else; beside the source, keeping
      // it is all there is to do.
      std::error_code ec;
      const bool copy = hasOutput && !opt.beside && IsJpegSource(path) && !fs::equivalent(fixed, path, ec);
      r.outcome = copy ? TOutcome::ocCopied : TOutcome::ocKept;
      if (!copy) r.target.clear();
    }
    if (r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocCopied) {
      TSaveOptions save;
      // -o replaces a JPEG as the save dialog does (CheckOutputTarget refused
      // the rest); --beside replaces with --overwrite only, and so does
      // --out-dir, also when another process creates the file meanwhile.
      save.replace = opt.output ? true : opt.overwrite;
      if (opt.keepDates) save.modified = fs::last_write_time(path);
      std::vector<uint8_t> copied;
      if (r.outcome == TOutcome::ocCopied && !opt.dryRun) copied = ReadWholeFile(path);
      const std::span<const uint8_t> bytes = r.outcome == TOutcome::ocCopied
                                                 ? std::span<const uint8_t>(copied)
                                                 : dynamic_cast<const TJPEGImage&>(*display.Graphic()).Data();
      if (!fixed.empty()) {
        if (!opt.dryRun) {
          if (opt.outDir) MakeFolders(fixed.parent_path());
          SaveBytesAtomically(fixed, bytes, save);
          r.savedTo = fixed;
        }
      } else {
        // The first free numbered name. Taking it is the rename that refuses
        // to replace: when another worker or process took the name first,
        // the next one is tried.
        for (int attempt = 1;; ++attempt) {
          const fs::path name = NumberedJpegName(path, ".jpg");
          CheckOutputTarget(name, path, true, inputs, opt.overwrite);
          r.target = name;
          if (opt.dryRun) break;
          try {
            SaveBytesAtomically(name, bytes, save);
            r.savedTo = name;
            break;
          } catch (const EFileExists&) {
            if (attempt == 1000) throw;
          }
        }
      }
    }
    if (opt.raster && !opt.dryRun) {
      if (rasterWriter) {
        rasterWriter->Commit();
      } else {
        const auto& jpeg = dynamic_cast<const TJPEGImage&>(*held.Graphic());
        WriteRasterFile(jpeg.Bitmap(), *opt.raster);
      }
      r.rasterTo = *opt.raster;
    }
    r.ok = true;
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  return r;
}

}  // namespace kelprix::cli
