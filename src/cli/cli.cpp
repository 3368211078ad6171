/*
 * Runs the command line program. Run parses the arguments into TOptions, lists the inputs with
 * ListInputs, and chains together inputs whose outputs share a name so they run in input order. It
 * then lets RunInOrder call SqueezeOne for each input on worker threads and prints each
 * TFileResult in input order as text, window panels or a JSON record, followed by a batch summary.
 * The work and report lambdas share vectors indexed by input: work fills a slot and report empties
 * it once printed. The exit status is 0, 1 for any failed file, or 2 for a usage error.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <span>

#include "cli/batch.h"
#include "cli/progress.h"
#include "cli/raster_out.h"
#include "formats/registry.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"
#include "imaging/view_rect.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/graphic.h"
#include "platform/messages.h"
#include "platform/savefile.h"
#include "platform/stream.h"
#include "platform/version.h"
#include "registration/register_all.h"

namespace kelprix::cli {

namespace fs = std::filesystem;

namespace {

// Accepts only a number that fills the whole text and lies in lo..hi. "50x" fails because ptr
// stops before last, "" fails with an error code, and a number too large for long fails with
// result_out_of_range.
bool ParseInt(const std::string& text, long lo, long hi, long& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last && value >= lo && value <= hi;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Taken as unsigned so that bytes above 0x7f are not negative and do not fall into the
    // control-character branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// A message on one line: line breaks inside it (some fixed texts have them)
// become a single space.
std::string OneLine(const std::string& text) {
  // "Cannot open\r\n  file" becomes "Cannot open file". Spaces before the break are trimmed, the
  // run of CR, LF and spaces after it is skipped, and one space is put back only if text came
  // before and more follows. Breaks at the start or end leave no space.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i];
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n' || text[i + 1] == ' ')) ++i;
    if (!out.empty() && i + 1 < text.size()) out += ' ';
  }
  return out;
}

bool HasJpegExtension(const fs::path& path) {
  const std::string ext = LowerCaseExtension(ExtractExtension(path));
  // The comparison is case-insensitive because the extension is lowered first.
  return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif";
}

// symlink_status makes a dangling symlink count as existing. With the error_code overload nothing
// throws, and a status that cannot be read counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The output's name when it is known before squeezing: -o, --out-dir, and
// --beside when it does not number (NAME.jpg with --overwrite, and with
// --skip-existing, whose question is whether NAME.jpg is there).
fs::path FixedTarget(const TBatchItem& item, const TOptions& opt) {
  if (opt.output) return *opt.output;
  if (opt.outDir) return *opt.outDir / item.mirrored;
  if (opt.beside && (opt.overwrite || opt.skipExisting)) return ChangeExt(item.file, ".jpg");
  return {};
}

// True when the source is better left as it is: the JPEG is not smaller
// (--skip-if-larger) or saves less than --min-savings percent of it.
bool KeepsSource(int64_t jpegBytes, int64_t sourceBytes, const TOptions& opt) {
  // With --min-savings 5, a 1000-byte source and a 980-byte JPEG give 20 * 100 = 2000 < 5 * 1000 =
  // 5000, so the source is kept. Multiplying instead of dividing needs no guard for a zero-byte
  // source.
  if (opt.skipIfLarger && jpegBytes >= sourceBytes) return true;
  return opt.minSavings &&
         static_cast<double>(sourceBytes - jpegBytes) * 100.0 < *opt.minSavings * static_cast<double>(sourceBytes);
}

// A source the JPEG picture class reads: its bytes are a JPEG file already.
bool IsJpegSource(const fs::path& path) {
  // Decided by the extension through the registry, not by the file's bytes.
  const TGraphicClass* cls = GetFileFormats().FindByExtension(ExtractExtension(path));
  return cls && cls->InheritsFrom(TJPEGImage::StaticClass());
}

std::vector<uint8_t> ReadWholeFile(const fs::path& path) {
  // The buffer is sized by the stream's size when the file is opened, and the file is read in one
  // call.
  TFileStream in(path, TFileStream::TMode::fmOpenRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.Size()));
  in.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// Creates the folders down to `folder`; another worker may create the same
// ones at the same time.
void MakeFolders(const fs::path& folder) {
  // A bare file name has an empty parent, and then there is nothing to create.
  if (folder.empty()) return;
  std::error_code ec;
  // An error is ignored when the folder exists afterwards, because a parallel worker may have
  // created it between the check and the call.
  fs::create_directories(folder, ec);
  if (ec && !fs::is_directory(folder))
    throw EFCreateError(Format(msg::kFileCreateError, folder.string().c_str(), ec.message().c_str()));
}

// `workers`: how many files are squeezed at once. `earlier`: the input before
// this one in the batch whose output has the same name, and where that output
// went (empty when it wrote nothing).
TFileResult SqueezeOne(const TBatchItem& item, const TOptions& opt, unsigned workers, const TInputFiles& inputs,
                       const fs::path& earlier, const fs::path& earlierOutput) {
  // Loads, transforms, encodes and writes one input and returns its result. Every std::exception,
  // including a failed dynamic_cast, ends in the catch below as ok = false with the message. That
  // is what lets RunInOrder's work lambda rely on it not throwing. The checks that need no loading
  // come first, so a skipped or refused file costs no decoding.
  const fs::path& path = item.file;
  TFileResult r;
  r.path = path;
  try {
    // ListInputs puts an unreadable folder into the batch as an item with a reason, and it is
    // reported as this item's failure.
    if (!item.error.empty())
      throw EFOpenError(Format(msg::kFolderReadError, path.string().c_str(), item.error.c_str()));
    const fs::path fixed = FixedTarget(item, opt);
    r.target = fixed;
    // In a dry run the earlier input's output exists only in its report.
    if (!fixed.empty() && (Exists(fixed) || (!earlierOutput.empty() && earlierOutput == fixed))) {
      if (opt.skipExisting) {
        r.ok = true;
        r.outcome = TOutcome::ocSkipped;
        r.sourceBytes = SourceFileSize(path);
        return r;
      }
      if (opt.outDir && !opt.overwrite) {
        if (!earlierOutput.empty() && earlierOutput == fixed)
          throw EFileExists(Format(msg::kOutputOfEarlierInput, fixed.string().c_str(), earlier.string().c_str()));
        throw EFileExists(Format(msg::kOutputExists, fixed.string().c_str()));
      }
    }
    // Named outputs are known before anything is loaded.
    if (!fixed.empty()) CheckOutputTarget(fixed, true, inputs, opt.overwrite);
    if (opt.raster) CheckOutputTarget(*opt.raster, false, inputs, opt.overwrite);
    // Workers already keep the processors busy: a resize of theirs runs on
    // their own thread alone.
    TResampleTuning resampling;
    if (workers > 1) resampling.threads = 1;
    TPicture held, display;
    // Stays empty unless a raster file is asked for. It is filled either by the row listener of
    // the last operation or just before encoding.
    std::optional<TRasterFileWriter> rasterWriter;
    // Without operations SqueezeFile encodes straight into display. With operations, held is
    // loaded, transformed and encoded once at the end by EncodeToView.
    if (opt.operations.empty()) {
      r.jpegBytes = SqueezeFile(path, held, &display, opt.quality, opt.squeeze, &r.warnings);
      r.captionWidth = display.Width();
      r.captionHeight = display.Height();
    } else {
      // Only the last result is encoded: the encodings the window makes after
      // each command change nothing that the end result shows.
      SqueezeFile(path, held, nullptr, opt.quality, opt.squeeze, &r.warnings);
      // A reference dynamic_cast throws std::bad_cast if the loaded graphic is no TJPEGImage, and
      // that becomes this file's error.
      auto& jpeg = dynamic_cast<TJPEGImage&>(*held.Graphic());
      r.captionWidth = jpeg.Width();
      r.captionHeight = jpeg.Height();
      for (size_t i = 0; i < opt.operations.size(); ++i) {
        const TOperation& op = opt.operations[i];
        // The raster file of a final quarter turn is written while the
        // turned rows are made, so that it starts out to the device early.
        std::optional<TRowFeedListener> listener;
        // The listener exists only within this iteration, so only rows made during the last
        // operation can reach it, and only when a raster is to be written for real.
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
      // The raster file is written while the result is encoded.
      if (opt.raster && !opt.dryRun && !rasterWriter) rasterWriter.emplace(jpeg.Bitmap(), *opt.raster);
      // Returns the encoded size, and display then holds the JPEG that is saved below.
      r.jpegBytes = EncodeToView(jpeg, display, opt.quality);
    }
    r.sourceBytes = SourceFileSize(path);
    r.width = display.Width();
    r.height = display.Height();

    // Without -o, --out-dir or --beside, or without an encoded picture, the file is only measured.
    const bool hasOutput = (opt.output || opt.outDir || opt.beside) && display.Graphic();
    r.outcome = hasOutput ? TOutcome::ocWritten : TOutcome::ocMeasured;
    if (KeepsSource(r.jpegBytes, r.sourceBytes, opt)) {
      // The source's bytes can stand in for the JPEG only where they are a
      // JPEG file and would land somewhere else; beside the source, keeping
      // it is all there is to do.
      std::error_code ec;
      // fs::equivalent fails with ec set when fixed does not exist yet, which counts as a
      // different file. For example, -o out.jpg from a larger a.jpg is copied, the same from a.png
      // is kept, and with --beside it is always kept.
      const bool copy = hasOutput && !opt.beside && IsJpegSource(path) && !fs::equivalent(fixed, path, ec);
      r.outcome = copy ? TOutcome::ocCopied : TOutcome::ocKept;
      // Nothing is written, so the reports show no target.
      if (!copy) r.target.clear();
    }
    if (r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocCopied) {
      TSaveOptions save;
      // -o replaces a JPEG as the save dialog does (CheckOutputTarget refused
      // the rest); --beside replaces with --overwrite only, and so does
      // --out-dir, also when another process creates the file meanwhile.
      save.replace = opt.output ? true : opt.overwrite;
      // Only the modification time of the source is carried over.
      if (opt.keepDates) save.modified = fs::last_write_time(path);
      std::vector<uint8_t> copied;
      // In a dry run the copy is not read; the empty span is never written.
      if (r.outcome == TOutcome::ocCopied && !opt.dryRun) copied = ReadWholeFile(path);
      const std::span<const uint8_t> bytes = r.outcome == TOutcome::ocCopied
                                                 ? std::span<const uint8_t>(copied)
                                                 : dynamic_cast<const TJPEGImage&>(*display.Graphic()).Data();
      if (!fixed.empty()) {
        if (!opt.dryRun) {
          // Only --out-dir mirrors a tree that may not exist yet; -o and NAME.jpg beside the
          // source go into existing folders.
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
          // Checked again for each name, since a numbered name can also be an input.
          CheckOutputTarget(name, true, inputs, opt.overwrite);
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
    // The raster is written after the JPEG. Without a writer there were no operations, and held
    // still holds the JPEG that SqueezeFile loaded.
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

// The window after loading the file: caption and the four status bar panels.
void PrintWindow(const TFileResult& r, int quality, std::ostream& out) {
  // The caption shows the size the picture would be drawn at in a default-sized view, then its own
  // size after the last resize. A failed file shows the version caption instead.
  out << "caption: ";
  if (r.ok) {
    const TRect view =
        ComputeViewRect(r.captionWidth, r.captionHeight, kDefaultViewWidth, kDefaultViewHeight, TViewSettings{});
    out << view.Width() << " x " << view.Height() << " (" << r.captionWidth << " x " << r.captionHeight << ")\n";
  } else {
    out << VersionCaption() << "\n";
  }
  // The two trailing spaces after the quality are part of the panel text.
  out << "panel 0: " << quality << "  \n";
  out << "panel 1: " << (r.ok ? FormatKB(r.jpegBytes) : "") << "\n";
  out << "panel 2: " << (r.ok ? FormatKB(r.sourceBytes) : "") << "\n";
  out << "panel 3: " << (r.ok ? r.path.string() : "Image failed to load!");
  // The window shows what the metadata could not give after the path.
  if (r.ok)
    for (const std::string& w : r.warnings) out << "  \u2014  " << w;
  out << "\n";
}

// Each warning on a line of its own, on the error output.
void PrintWarnings(const TFileResult& r, std::ostream& err) {
  for (const std::string& w : r.warnings) err << "kelprix-cli: " << r.path.string() << ": warning: " << w << "\n";
}

// The empty string is returned only for a value outside the five outcomes.
const char* OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::ocMeasured:
      return "measured";
    case TOutcome::ocWritten:
      return "written";
    case TOutcome::ocCopied:
      return "copied";
    case TOutcome::ocKept:
      return "kept";
    case TOutcome::ocSkipped:
      return "skipped";
  }
  return "";
}

// Why the source was kept: "the JPEG is not smaller" or "the JPEG saves only 3.2%".
std::string KeepReason(const TFileResult& r) {
  // Called only for kept or copied results, where KeepsSource held. When the JPEG is smaller, the
  // source is larger than zero, so the division is defined. For example, source 1000 and JPEG 968
  // give "the JPEG saves only 3.2%".
  if (r.jpegBytes >= r.sourceBytes) return "the JPEG is not smaller";
  char text[64];
  std::snprintf(text, sizeof text, "the JPEG saves only %.1f%%",
                100.0 * static_cast<double>(r.sourceBytes - r.jpegBytes) / static_cast<double>(r.sourceBytes));
  return text;
}

void PrintError(const TFileResult& r, std::ostream& err) {
  err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
}

// Failures go to the error output even with --quiet. Otherwise there is a size line, then one line
// for the outcome, where a measured result adds nothing, then the raster line.
void PrintText(const TFileResult& r, const TOptions& opt, std::ostream& out, std::ostream& err) {
  if (!r.ok) {
    PrintError(r, err);
    return;
  }
  if (opt.quiet) return;
  if (r.outcome == TOutcome::ocSkipped) {
    out << r.path.string() << ": skipped, " << r.target.string() << " exists\n";
    return;
  }
  out << r.path.string() << ": " << r.width << " x " << r.height << ", JPEG " << FormatKB(r.jpegBytes) << " at quality "
      << opt.quality << ", source " << FormatKB(r.sourceBytes) << "\n";
  // Used by the copied case; the kept case spells out the same text.
  const char* would = opt.dryRun ? "would be " : "";
  switch (r.outcome) {
    case TOutcome::ocWritten:
      out << "  " << (opt.dryRun ? "would save " : "saved ") << r.target.string() << "\n";
      break;
    case TOutcome::ocCopied:
      out << "  " << KeepReason(r) << ": source " << would << "copied to " << r.target.string() << "\n";
      break;
    case TOutcome::ocKept:
      out << "  " << KeepReason(r) << ": source kept, nothing " << (opt.dryRun ? "would be " : "") << "written\n";
      break;
    default:
      break;
  }
  if (!r.rasterTo.empty()) out << "  raster " << r.rasterTo.string() << "\n";
}

std::string JsonRecord(const TFileResult& r, const TOptions& opt) {
  // One JSON object on one line. A failed file has only path, ok and error, and a skipped one
  // stops after source_bytes. Sizes in KB use '.' as the separator whatever the locale.
  std::string s = "{\"path\": " + JsonString(r.path.string()) + ", \"ok\": " + (r.ok ? "true" : "false");
  if (!r.ok) return s + ", \"error\": " + JsonString(r.error) + "}";
  s += ", \"action\": " + JsonString(OutcomeName(r.outcome));
  if (opt.dryRun) s += ", \"dry_run\": true";
  if (!r.target.empty()) s += ", \"target\": " + JsonString(r.target.string());
  if (r.outcome == TOutcome::ocSkipped) return s + ", \"source_bytes\": " + std::to_string(r.sourceBytes) + "}";
  s += ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height);
  s += ", \"quality\": " + std::to_string(opt.quality);
  s += ", \"jpeg_bytes\": " + std::to_string(r.jpegBytes) + ", \"source_bytes\": " + std::to_string(r.sourceBytes);
  s += ", \"jpeg_kb\": " + JsonString(FormatKB(r.jpegBytes, '.'));
  s += ", \"source_kb\": " + JsonString(FormatKB(r.sourceBytes, '.'));
  if (!r.savedTo.empty()) s += ", \"saved\": " + JsonString(r.savedTo.string());
  if (!r.rasterTo.empty()) s += ", \"raster\": " + JsonString(r.rasterTo.string());
  if (!r.warnings.empty()) {
    s += ", \"warnings\": [";
    for (size_t i = 0; i < r.warnings.size(); ++i) s += (i ? ", " : "") + JsonString(r.warnings[i]);
    s += "]";
  }
  return s + "}";
}

// The figures of a whole batch.
struct TTotals {
  size_t files = 0;
  // Indexed by the outcome's numeric value, so every outcome must convert to 0..4.
  size_t byOutcome[5] = {};
  size_t failed = 0;
  size_t unknownSkipped = 0;
  int64_t bytesIn = 0;   // sources of the files squeezed
  int64_t bytesOut = 0;  // what they came to: the JPEG, or the source where it was kept or copied
  double seconds = 0;

  size_t Count(TOutcome outcome) const { return byOutcome[static_cast<int>(outcome)]; }
  // bytesIn 1000 and bytesOut 200 give 80.0. An empty batch gives 0 rather than dividing by zero.
  double SavedPercent() const {
    return bytesIn > 0 ? 100.0 * static_cast<double>(bytesIn - bytesOut) / static_cast<double>(bytesIn) : 0.0;
  }
};

// The bytes a squeezed file takes before and after: none for a file that
// failed or was skipped.
std::pair<int64_t, int64_t> BytesInOut(const TFileResult& r) {
  // Written and measured results count the JPEG as their output, while copied and kept ones count
  // the source again. For example, a 500-byte source kept because its 600-byte JPEG is larger adds
  // {500, 500}.
  if (!r.ok || r.outcome == TOutcome::ocSkipped) return {0, 0};
  const bool jpeg = r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocMeasured;
  return {r.sourceBytes, jpeg ? r.jpegBytes : r.sourceBytes};
}

// The outcome counts appear under the names OutcomeName gives, so they match the "action" of each
// record.
std::string JsonSummary(const TTotals& t, const TOptions& opt, unsigned jobs) {
  // Seconds are written to three decimals and the saved percentage to two.
  char seconds[32], saved[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", t.seconds);
  std::snprintf(saved, sizeof saved, "%.2f", t.SavedPercent());
  // Written in the C locale's notation whatever the user's: JSON numbers.
  for (char* c : {seconds, saved})
    for (; *c; ++c)
      if (*c == ',') *c = '.';
  std::string s = "{\"summary\": {\"files\": " + std::to_string(t.files);
  for (TOutcome o :
       {TOutcome::ocMeasured, TOutcome::ocWritten, TOutcome::ocCopied, TOutcome::ocKept, TOutcome::ocSkipped})
    s += ", \"" + std::string(OutcomeName(o)) + "\": " + std::to_string(t.Count(o));
  s += ", \"failed\": " + std::to_string(t.failed);
  s += ", \"unknown_skipped\": " + std::to_string(t.unknownSkipped);
  s += ", \"source_bytes\": " + std::to_string(t.bytesIn) + ", \"output_bytes\": " + std::to_string(t.bytesOut);
  s += ", \"saved_percent\": " + std::string(saved);
  s += ", \"seconds\": " + std::string(seconds) + ", \"jobs\": " + std::to_string(jobs);
  if (opt.dryRun) s += ", \"dry_run\": true";
  return s + "}}";
}

// "12 files: 9 written, 1 copied, 2 failed; 3.1 MB -> 620 KB, 80% saved in 0:04".
std::string TextSummary(const TTotals& t, const TOptions& opt) {
  // Only counts above zero are listed, each after ": " or ", ". The byte figures appear only when
  // some source bytes were squeezed.
  std::string s = std::to_string(t.files) + (t.files == 1 ? " file" : " files");
  std::string parts;
  auto part = [&](size_t n, const char* what) {
    if (n == 0) return;
    parts += (parts.empty() ? ": " : ", ") + std::to_string(n) + " " + what;
  };
  // The measured outcome is called "squeezed" here.
  part(t.Count(TOutcome::ocMeasured), "squeezed");
  part(t.Count(TOutcome::ocWritten), opt.dryRun ? "to write" : "written");
  part(t.Count(TOutcome::ocCopied), opt.dryRun ? "to copy" : "copied");
  part(t.Count(TOutcome::ocKept), "kept");
  part(t.Count(TOutcome::ocSkipped), "skipped (output exists)");
  part(t.failed, "failed");
  s += parts;
  if (t.unknownSkipped > 0)
    s += "; " + std::to_string(t.unknownSkipped) + (t.unknownSkipped == 1 ? " file" : " files") +
         " of unknown type left alone";
  if (t.bytesIn > 0) {
    char saved[32];
    std::snprintf(saved, sizeof saved, "%.0f%% saved", t.SavedPercent());
    s += "; " + HumanBytes(t.bytesIn) + " -> " + HumanBytes(t.bytesOut) + ", " + saved;
  }
  return s + " in " + Duration(t.seconds) + "\n";
}

}  // namespace

// Keeps every input path and, where FileIdOf gives one, its file identity, so an output can be
// matched against inputs under any name or link.
TInputFiles::TInputFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) Add(file);
}

void TInputFiles::Add(const fs::path& file) {
  fFiles.push_back(file);
  if (const std::optional<TFileId> id = FileIdOf(file)) fIds.insert(*id);
}

// A target that does not exist cannot be an input. An identity lookup catches hard links and other
// names. Only when no identity can be had is each input compared with fs::equivalent.
bool TInputFiles::Contains(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (const std::optional<TFileId> id = FileIdOf(path)) return fIds.count(*id) != 0;
  return std::any_of(fFiles.begin(), fFiles.end(),
                     [&](const fs::path& file) { return fs::equivalent(file, path, ec); });
}

// --overwrite lifts both refusals. Otherwise an output that is an input is refused. For JPEG data,
// an existing file, or link, whose name has no JPEG extension is also refused; a new file may have
// any name.
void CheckOutputTarget(const fs::path& target, bool jpegData, const TInputFiles& inputs, bool overwrite) {
  if (overwrite) return;
  if (inputs.Contains(target)) throw EFCreateError(Format(msg::kOutputIsInput, target.string().c_str()));
  std::error_code ec;
  if (jpegData && fs::exists(fs::symlink_status(target, ec)) && !HasJpegExtension(target))
    throw EFCreateError(Format(msg::kOutputNotJpegName, target.string().c_str()));
}

std::string HelpText() {
  // Printed by Run for -h or --help and exit status 0.
  return "Usage: kelprix-cli [options] PATH...\n"
         "Squeezes each picture: draws it onto a white 24-bit raster, encodes that as\n"
         "a baseline JPEG and reports its size next to the source file's size. A PATH\n"
         "that is a folder stands for the pictures in it.\n"
         "\n"
         "Options:\n"
         "  -q, --quality N   JPEG quality 1..100 (default 50)\n"
         "  -o, --output FILE write the JPEG to FILE (one input only)\n"
         "      --beside      write the JPEG beside the source as NAME.jpg, or as\n"
         "                    NAME[1].jpg, NAME[2].jpg ... when that name is taken\n"
         "      --out-dir DIR write the JPEGs into DIR as NAME.jpg, the tree below\n"
         "                    each given folder mirrored below DIR\n"
         "      --overwrite   with --beside: always write NAME.jpg, replacing it; with\n"
         "                    --out-dir: replace existing files; with any output:\n"
         "                    allow replacing an input file, or putting JPEG data\n"
         "                    into a file named otherwise (see below)\n"
         "      --skip-existing  leave a file whose output exists (NAME.jpg with\n"
         "                    --beside) and go on with the next: a batch run again\n"
         "                    continues where it stopped\n"
         "      --skip-if-larger  when the JPEG is not smaller than the source, keep\n"
         "                    the source: its bytes are copied to the output when it\n"
         "                    is a JPEG going elsewhere, otherwise nothing is written\n"
         "      --min-savings P  the same when the JPEG saves less than P percent\n"
         "      --keep-dates  give each output the source's modification time\n"
         "      --dry-run     squeeze and report, but write nothing\n"
         "  -r                with folders: the folders below them too\n"
         "      --raster FILE write the 24-bit working raster as .ppm or .png\n"
         "                    (one input only)\n"
         "      --progressive write progressive JPEG (optimized Huffman tables)\n"
         "      --optimize    optimized Huffman tables\n"
         "      --sampling S  chroma sampling 420 (default), 422 or 444\n"
         "      --json        print the results as JSON: an array of one record per\n"
         "                    file, then one {\"summary\": {...}} of the batch\n"
         "      --window      print what the window would show: caption and the\n"
         "                    four status bar panels\n"
         "      --make-sample FILE  write a 640 x 480 sample picture (.bmp) and stop\n"
         "      --rotate right|left  turn the picture a quarter turn (repeatable)\n"
         "      --width N     resize to N pixels wide (1..65500), keeping the aspect ratio\n"
         "      --height N    resize to N pixels high (1..65500), keeping the aspect ratio\n"
         "      --longest N   resize so that the longer side is N pixels (1..65500)\n"
         "      --percent N   resize to N percent of the current size (1..1000)\n"
         "      --filter K    resampling filter of the resizes: 0 box, 1 triangle,\n"
         "                    2 Hermite, 3 bell, 4 B-spline, 5 Lanczos-3 (default),\n"
         "                    6 Mitchell\n"
         "      --no-orient   leave the picture as stored instead of turning it upright\n"
         "                    by its EXIF orientation\n"
         "      --no-color-management  leave the colours as stored instead of converting\n"
         "                    an embedded colour profile to sRGB\n"
         "      --keep-metadata  write the source's EXIF (orientation 1, no thumbnail),\n"
         "                    XMP and colour profile into the JPEG (off: none of it)\n"
         "  -j, --jobs N      squeeze N files at a time (default: one per processor);\n"
         "                    results are still reported in input order\n"
         "      --quiet       no progress line, and report only failures\n"
         "  -h, --help        show this help\n"
         "  -V, --version     show the version\n"
         "\n"
         "Rotations and resizes apply in the order given, each to the result of the\n"
         "one before, between loading and encoding; a resize never reloads the source.\n"
         "Sizes are rounded as the window's resize dialog rounds them.\n"
         "\n"
         "Files in folders whose extension names no picture format are left alone and\n"
         "counted. Every output is written under a temporary name in its folder and\n"
         "then renamed, so a batch that is stopped leaves no half-written file. On a\n"
         "terminal a progress line shows files done, bytes in and out and the time\n"
         "left.\n"
         "\n"
         "No output replaces an input file (by any name or link), nor does -o put\n"
         "JPEG data into an existing file whose name does not end in .jpg, .jpeg,\n"
         ".jpe or .jfif, nor does --out-dir replace any file, unless --overwrite is\n"
         "given.\n"
         "\n"
         "Exit status: 0 when every file was squeezed (or skipped as asked), 1 when\n"
         "any failed (the others are still done), 2 for a usage error.\n";
}

// Writes a 640 x 480 picture of three shaded discs on a gradient, with no input needed. It writes
// three bytes per pixel into each scan line, so it relies on the bitmap's rows being 24-bit.
void WriteSamplePicture(const fs::path& path) {
  constexpr int32_t kWidth = 640, kHeight = 480;
  TBitmap sample;
  sample.SetSize(kWidth, kHeight);
  struct TDisc {
    int cx, cy, r;
    uint8_t b, g, r8;
  };
  const TDisc discs[] = {{200, 220, 120, 40, 60, 230}, {420, 200, 140, 220, 120, 30}, {330, 360, 90, 60, 210, 90}};
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = sample.ScanLine(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = row + x * 3;
      // The first byte falls from 255 at the top (y 0) to 1 at the bottom (255 - 479 * 255 / 480).
      // The third byte rises from left to right, and the second along the diagonal.
      p[0] = static_cast<uint8_t>(255 - y * 255 / kHeight);
      p[1] = static_cast<uint8_t>((x + y) * 255 / (kWidth + kHeight));
      p[2] = static_cast<uint8_t>(x * 255 / kWidth);
      // Discs are tested in order, so a later disc paints over an earlier one where they overlap.
      for (const TDisc& d : discs) {
        const int dx = x - d.cx, dy = y - d.cy;
        if (dx * dx + dy * dy <= d.r * d.r) {
          // Shade toward the rim so the encoder has detail to work on.
          const int shade = 255 - (dx * dx + dy * dy) * 96 / (d.r * d.r);
          p[0] = static_cast<uint8_t>(d.b * shade / 255);
          p[1] = static_cast<uint8_t>(d.g * shade / 255);
          p[2] = static_cast<uint8_t>(d.r8 * shade / 255);
        }
      }
    }
  }
  sample.SaveToFile(path);
}

// Walks the arguments once. Words without a leading dash, "-" itself and everything after "--" are
// files. A long option takes a value as --name=value or as the next word, and a short one as -q50
// or the next word. Scalar options keep their last value, while rotations and resizes pile up in
// the order given. The checks after the loop reject combinations that do not fit together.
std::optional<TOptions> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  TOptions opt;
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      opt.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    std::string inlineValue;
    bool hasInline = false;
    // Only long options split at '=', so "--quality=80" gives "--quality" and "80".
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    } else if (arg.size() > 2) {  // -q50, -j4
      inlineValue = arg.substr(2);
      arg = arg.substr(0, 2);
      hasInline = true;
    }
    // The next word is taken whatever it looks like, so "-o -x" makes "-x" the output file. i
    // moves past it, so the loop does not read it again.
    auto value = [&](std::string& v) {
      if (hasInline) {
        v = inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = "option " + arg + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (arg == "-q" || arg == "--quality") {
      if (!value(v)) return std::nullopt;
      if (!ParseInt(v, 1, 100, n)) {
        error = "quality must be a whole number from 1 to 100, not \"" + v + "\"";
        return std::nullopt;
      }
      opt.quality = static_cast<int>(n);
    } else if (arg == "-o" || arg == "--output") {
      if (!value(v)) return std::nullopt;
      opt.output = v;
    } else if (arg == "--make-sample") {
      if (!value(v)) return std::nullopt;
      opt.makeSample = v;
    } else if (arg == "--raster") {
      if (!value(v)) return std::nullopt;
      opt.raster = v;
    } else if (arg == "--rotate") {
      if (!value(v)) return std::nullopt;
      if (v != "right" && v != "left") {
        error = "rotate takes right or left, not \"" + v + "\"";
        return std::nullopt;
      }
      TOperation op;
      op.kind = v == "right" ? TOperation::TKind::okRotateRight : TOperation::TKind::okRotateLeft;
      opt.operations.push_back(op);
    } else if (arg == "--width" || arg == "--height" || arg == "--longest" || arg == "--percent") {
      if (!value(v)) return std::nullopt;
      const bool percent = arg == "--percent";
      const long hi = percent ? 1000 : 65500;
      if (!ParseInt(v, 1, hi, n)) {
        error = arg.substr(2) + " must be a whole number from 1 to " + std::to_string(hi) + ", not \"" + v + "\"";
        return std::nullopt;
      }
      TOperation op;
      op.kind = TOperation::TKind::okResize;
      // Anything that is not width, height or percent is --longest.
      op.mode = arg == "--width"    ? TResizeMode::rmWidth
                : arg == "--height" ? TResizeMode::rmHeight
                : percent           ? TResizeMode::rmPercent
                                    : TResizeMode::rmLargest;
      op.value = static_cast<int32_t>(n);
      opt.operations.push_back(op);
    } else if (arg == "--filter") {
      if (!value(v)) return std::nullopt;
      if (!ParseInt(v, 0, kResampleFilterCount - 1, n)) {
        error = "filter must be a whole number from 0 to 6, not \"" + v + "\"";
        return std::nullopt;
      }
      opt.filter = static_cast<int>(n);
    } else if (arg == "-j" || arg == "--jobs") {
      if (!value(v)) return std::nullopt;
      if (!ParseInt(v, 1, 256, n)) {
        error = "jobs must be a whole number from 1 to 256, not \"" + v + "\"";
        return std::nullopt;
      }
      opt.jobs = static_cast<unsigned>(n);
    } else if (arg == "--out-dir") {
      if (!value(v)) return std::nullopt;
      if (v.empty()) {
        error = "--out-dir needs a folder";
        return std::nullopt;
      }
      opt.outDir = v;
    } else if (arg == "--min-savings") {
      if (!value(v)) return std::nullopt;
      double percent = 0;
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), percent);
      // The negated test also rejects "nan", which from_chars accepts and which fails every
      // comparison.
      if (ec != std::errc() || ptr != v.data() + v.size() || !(percent >= 0 && percent <= 100)) {
        error = "min-savings must be a percentage from 0 to 100, not \"" + v + "\"";
        return std::nullopt;
      }
      opt.minSavings = percent;
    } else if (arg == "--sampling") {
      if (!value(v)) return std::nullopt;
      if (v == "420") {
        opt.squeeze.encode.sampling = TChromaSampling::cs420;
      } else if (v == "422") {
        opt.squeeze.encode.sampling = TChromaSampling::cs422;
      } else if (v == "444") {
        opt.squeeze.encode.sampling = TChromaSampling::cs444;
      } else {
        error = "sampling takes 444, 422 or 420, not \"" + v + "\"";
        return std::nullopt;
      }
    } else if (!hasInline && arg == "-r") {
      opt.recurse = true;
    } else if (!hasInline && arg == "--skip-existing") {
      opt.skipExisting = true;
    } else if (!hasInline && arg == "--skip-if-larger") {
      opt.skipIfLarger = true;
    } else if (!hasInline && arg == "--keep-dates") {
      opt.keepDates = true;
    } else if (!hasInline && arg == "--dry-run") {
      opt.dryRun = true;
    } else if (!hasInline && arg == "--quiet") {
      opt.quiet = true;
    } else if (!hasInline && arg == "--progressive") {
      opt.squeeze.encode.progressive = true;
    } else if (!hasInline && arg == "--optimize") {
      opt.squeeze.encode.optimizeHuffman = true;
    } else if (!hasInline && arg == "--beside") {
      opt.beside = true;
    } else if (!hasInline && arg == "--overwrite") {
      opt.overwrite = true;
    } else if (!hasInline && arg == "--no-orient") {
      opt.squeeze.autoOrient = false;
    } else if (!hasInline && arg == "--no-color-management") {
      opt.squeeze.colorManagement = false;
    } else if (!hasInline && arg == "--keep-metadata") {
      opt.squeeze.keepMetadata = true;
    } else if (!hasInline && arg == "--window") {
      opt.window = true;
    } else if (!hasInline && arg == "--json") {
      opt.json = true;
    } else if (!hasInline && (arg == "-h" || arg == "--help")) {
      opt.help = true;
    } else if (!hasInline && (arg == "-V" || arg == "--version")) {
      opt.version = true;
    } else {
      error = "unknown option " + args[i];
      return std::nullopt;
    }
  }
  // These three stop before any file is squeezed, so they need no inputs and none of the checks
  // below.
  if (opt.help || opt.version || opt.makeSample) return opt;
  if (opt.files.empty()) {
    error = "no input file";
    return std::nullopt;
  }
  if (opt.output && opt.files.size() != 1) {
    error = "-o/--output takes one input file";
    return std::nullopt;
  }
  if (opt.raster && opt.files.size() != 1) {
    error = "--raster takes one input file";
    return std::nullopt;
  }
  const bool writes = opt.beside || opt.output || opt.outDir;
  if (opt.overwrite && !writes && !opt.raster) {
    error = "--overwrite goes with --beside, --out-dir, -o/--output or --raster";
    return std::nullopt;
  }
  // Counts the output modes that are set, allowing at most one.
  if (int(opt.beside) + int(opt.output.has_value()) + int(opt.outDir.has_value()) > 1) {
    error = "choose one of -o/--output, --beside and --out-dir";
    return std::nullopt;
  }
  if ((opt.skipExisting || opt.keepDates) && !writes) {
    error = std::string(opt.skipExisting ? "--skip-existing" : "--keep-dates") +
            " goes with --beside, --out-dir or -o/--output";
    return std::nullopt;
  }
  if (opt.skipExisting && opt.overwrite) {
    error = "choose either --skip-existing or --overwrite";
    return std::nullopt;
  }
  // The source's bytes would not show the rotations and resizes asked for.
  if ((opt.skipIfLarger || opt.minSavings) && !opt.operations.empty()) {
    error = "--skip-if-larger and --min-savings keep the source, which cannot go with --rotate or a resize";
    return std::nullopt;
  }
  return opt;
}

// Registering the formats comes after --help, --version and --make-sample and before ListInputs,
// which needs the registry filled.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  std::string error;
  const std::optional<TOptions> parsed = ParseOptions(args, error);
  if (!parsed) {
    err << "kelprix-cli: " << error << "\nTry 'kelprix-cli --help'.\n";
    return 2;
  }
  const TOptions& opt = *parsed;
  if (opt.help) {
    out << HelpText();
    return 0;
  }
  if (opt.version) {
    out << VersionCaption() << "\n";
    return 0;
  }
  if (opt.makeSample) {
    try {
      WriteSamplePicture(*opt.makeSample);
    } catch (const std::exception& e) {
      err << "kelprix-cli: " << OneLine(e.what()) << "\n";
      return 1;
    }
    out << opt.makeSample->string() << "\n";
    return 0;
  }
  register_all_formats();

  const auto started = std::chrono::steady_clock::now();
  TBatchList list = ListInputs(opt.files, opt.recurse, opt.outDir);
  // Checked again after listing, because a single PATH may be a folder or may list several files.
  if ((opt.output || opt.raster) && (list.hasFolders || list.items.size() != 1)) {
    err << "kelprix-cli: " << (opt.output ? "-o/--output" : "--raster") << " takes one input file\n"
        << "Try 'kelprix-cli --help'.\n";
    return 2;
  }
  const std::vector<TBatchItem>& items = list.items;
  const size_t count = items.size();
  TInputFiles inputs;
  for (const TBatchItem& item : items) inputs.Add(item.file);

  // Inputs whose outputs share a name are done in input order, so that the
  // first one takes the name, whatever the number of workers.
  std::vector<std::optional<size_t>> after(count);
  // Each input is keyed by its fixed output, or by NAME.jpg when --beside will number it. The key
  // is made absolute and normalized, so that "d/../x.jpg" and "x.jpg" meet. Each input waits for
  // the last earlier one with the same key. For example, items 0, 2 and 5 sharing a key give
  // after[2] = 0 and after[5] = 2.
  if (opt.output || opt.outDir || opt.beside) {
    std::map<fs::path, size_t> last;
    for (size_t i = 0; i < count; ++i) {
      fs::path key = FixedTarget(items[i], opt);
      if (key.empty()) key = ChangeExt(items[i].file, ".jpg");
      std::error_code ec;
      key = fs::absolute(key, ec).lexically_normal();
      if (const auto [it, fresh] = last.try_emplace(key, i); !fresh) {
        after[i] = it->second;
        it->second = i;
      }
    }
  }

  int64_t listedBytes = 0;
  for (const TBatchItem& item : items) listedBytes += item.bytes;
  // A single file needs no progress line.
  TProgressLine progress(err, errIsTerminal && !opt.quiet && (count > 1 || list.hasFolders), count, listedBytes);
  const unsigned jobs = opt.jobs ? opt.jobs : DefaultJobs();
  std::vector<TFileResult> results(count);
  // Where each output went, for the input after it with the same output
  // name; the printing never touches these.
  // The input among those before it whose output holds the name now.
  std::vector<fs::path> outputs(count);
  // The input whose output holds the name after input i. A failed or kept input passes on the
  // values of the one it waited for.
  std::vector<size_t> writer(count);
  auto work = [&](size_t i) {
    const std::optional<size_t> before = after[i];
    // The workers actually running are at most the number of files. With --jobs 8 and one file,
    // this is 1, so that file's resize may still use several threads.
    results[i] = SqueezeOne(items[i], opt, static_cast<unsigned>(std::min<size_t>(jobs, count)), inputs,
                            before ? items[writer[*before]].file : fs::path(), before ? outputs[*before] : fs::path());
    const TFileResult& r = results[i];
    const bool wrote = r.ok && (r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocCopied);
    if (wrote) {
      // A dry run saves nothing, so the name it would have taken stands in for the saved path.
      // This way the next input in the chain still sees a clash.
      outputs[i] = opt.dryRun ? r.target : r.savedTo;
      writer[i] = i;
    } else if (before) {
      outputs[i] = outputs[*before];
      writer[i] = writer[*before];
    }
    const auto [in, outBytes] = BytesInOut(results[i]);
    progress.FileDone(items[i].bytes, in, outBytes);
  };

  // Results are printed in input order, as soon as each is known.
  TTotals totals;
  totals.files = count;
  totals.unknownSkipped = list.unknownSkipped;
  int status = 0;
  if (opt.json) out << "[";
  auto report = [&](size_t i) {
    // The slot is moved out and reset, so that a reported result no longer holds its strings. No
    // later work reads results, only outputs and writer.
    const TFileResult r = std::move(results[i]);
    results[i] = TFileResult();
    if (r.ok) {
      ++totals.byOutcome[static_cast<int>(r.outcome)];
    } else {
      ++totals.failed;
      // Any failure gives exit status 1, but the batch goes on.
      status = 1;
    }
    const auto [in, outBytes] = BytesInOut(r);
    totals.bytesIn += in;
    totals.bytesOut += outBytes;
    progress.Clear();
    if (opt.json) {
      out << (i == 0 ? "\n  " : ",\n  ") << JsonRecord(r, opt);
      if (!r.ok) PrintError(r, err);
    } else if (opt.window && r.outcome != TOutcome::ocSkipped) {
      PrintWindow(r, opt.quality, out);
      if (!r.ok) PrintError(r, err);
    } else {
      PrintText(r, opt, out, err);
    }
    PrintWarnings(r, err);
    out.flush();
    progress.Draw();
  };
  progress.Draw(true);
  RunInOrder(count, jobs, after, work, report, [&] { progress.Draw(); });
  progress.Draw(true);  // the end state, if only for a moment
  progress.Clear();
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (opt.json) {
    // The summary is always the array's last element and the first one when no file was listed,
    // hence the choice of separator.
    out << (count == 0 ? "\n  " : ",\n  ") << JsonSummary(totals, opt, jobs) << "\n]\n";
  } else if (!opt.window && !opt.quiet && (count > 1 || list.hasFolders)) {
    out << TextSummary(totals, opt);
  }
  out.flush();
  return status;
}

}  // namespace kelprix::cli
