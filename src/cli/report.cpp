#include "cli/report.h"

#include <cstdio>
#include <ostream>

#include "cli/progress.h"
#include "imaging/naming.h"
#include "imaging/view_rect.h"
#include "platform/version.h"

namespace kelprix::cli {

namespace {

// The window after loading the file: caption and the four status bar panels.
void PrintWindow(const TFileResult& r, int quality, std::ostream& out) {
  out << "caption: ";
  if (r.ok) {
    const TRect view =
        ComputeViewRect(r.captionWidth, r.captionHeight, kDefaultViewWidth, kDefaultViewHeight, TViewSettings{});
    out << view.Width() << " x " << view.Height() << " (" << r.captionWidth << " x " << r.captionHeight << ")\n";
  } else {
    out << VersionCaption() << "\n";
  }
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
  if (r.jpegBytes >= r.sourceBytes) return "the JPEG is not smaller";
  char text[64];
  std::snprintf(text, sizeof text, "the JPEG saves only %.1f%%",
                100.0 * static_cast<double>(r.sourceBytes - r.jpegBytes) / static_cast<double>(r.sourceBytes));
  return text;
}

void PrintError(const TFileResult& r, std::ostream& err) {
  err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
}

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

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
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

std::string JsonRecord(const TFileResult& r, const TOptions& opt) {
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

std::string JsonSummary(const TTotals& t, const TOptions& opt, unsigned jobs) {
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
  std::string s = std::to_string(t.files) + (t.files == 1 ? " file" : " files");
  std::string parts;
  auto part = [&](size_t n, const char* what) {
    if (n == 0) return;
    parts += (parts.empty() ? ": " : ", ") + std::to_string(n) + " " + what;
  };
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

std::string OneLine(const std::string& text) {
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

std::pair<int64_t, int64_t> BytesInOut(const TFileResult& r) {
  if (!r.ok || r.outcome == TOutcome::ocSkipped) return {0, 0};
  const bool jpeg = r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocMeasured;
  return {r.sourceBytes, jpeg ? r.jpegBytes : r.sourceBytes};
}

void TTotals::Add(const TFileResult& r) {
  if (r.ok) {
    ++byOutcome[static_cast<int>(r.outcome)];
  } else {
    ++failed;
  }
  const auto [in, out] = BytesInOut(r);
  bytesIn += in;
  bytesOut += out;
}

void BeginReport(const TOptions& opt, std::ostream& out) {
  if (opt.json) out << "[";
}

void ReportFile(const TFileResult& r, size_t index, const TOptions& opt, std::ostream& out, std::ostream& err) {
  if (opt.json) {
    out << (index == 0 ? "\n  " : ",\n  ") << JsonRecord(r, opt);
    if (!r.ok) PrintError(r, err);
  } else if (opt.window && r.outcome != TOutcome::ocSkipped) {
    PrintWindow(r, opt.quality, out);
    if (!r.ok) PrintError(r, err);
  } else {
    PrintText(r, opt, out, err);
  }
  PrintWarnings(r, err);
}

void EndReport(const TTotals& totals, const TOptions& opt, unsigned jobs, bool batch, std::ostream& out) {
  if (opt.json) {
    out << (totals.files == 0 ? "\n  " : ",\n  ") << JsonSummary(totals, opt, jobs) << "\n]\n";
  } else if (!opt.window && !opt.quiet && batch) {
    out << TextSummary(totals, opt);
  }
}

}  // namespace kelprix::cli
