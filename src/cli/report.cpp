/*
 * Turns each file's TFileResult into the report the options ask for, and keeps the batch's totals.
 * BeginReport opens a JSON array, ReportFile is called once per file with its index, and EndReport
 * closes the array with the summary record. The index decides whether a comma goes before a
 * record, so files must be reported in order from 0, and EndReport relies on totals.files being
 * the number reported. Errors and warnings go to the error stream in every form, so the output
 * stream carries only the records, panels or text lines.
 */
#include "cli/report.h"

#include <cmath>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/progress.h"
#include "imaging/naming.h"
#include "imaging/view_rect.h"
#include "platform/version.h"

namespace kelprix::cli {

namespace {

// Keys stay in the order they are set: the records read as they always have.
using TJson = nlohmann::ordered_json;

// The window after loading the file: caption and the four status bar panels.
void PrintWindow(const TFileResult& r, int quality, std::ostream& out) {
  // On success the caption gives the size the picture takes in a view of the default size, then
  // its own size in parentheses; on failure it is the version caption.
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
  // A file that failed to load leaves panels 1 and 2 empty and puts the failure text where the
  // path would be.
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

// These names are also the JSON "action" values and the summary's keys, so renaming one changes
// the records; a value outside the enum gives "".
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
  // When the source is 0 bytes this test is always true, so the division below never divides by
  // zero. Example: source 1000, JPEG 968 gives (1000-968)/1000 = 3.2%.
  if (r.jpegBytes >= r.sourceBytes) return "the JPEG is not smaller";
  char text[64];
  std::snprintf(text, sizeof text, "the JPEG saves only %.1f%%",
                100.0 * static_cast<double>(r.sourceBytes - r.jpegBytes) / static_cast<double>(r.sourceBytes));
  return text;
}

void PrintError(const TFileResult& r, std::ostream& err) {
  err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
}

// --quiet silences successes only: a failure still reaches the error stream. A skipped file gets
// one line; any other gets a size line, then one line saying what was or, in a dry run, would be
// done.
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
      << r.quality;
  if (r.score) {
    char score[32];
    std::snprintf(score, sizeof score, " (score %.4f)", *r.score);
    out << score;
  }
  if (r.shrunk) out << " (shrunk to fit)";
  out << ", source " << FormatKB(r.sourceBytes) << "\n";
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

// A value as one line of JSON, laid out as our records always were: ", "
// between members and items, ": " after keys. File names need not be UTF-8:
// where one is not, U+FFFD stands in for the bytes, so the line stays JSON.
std::string JsonText(const TJson& value) {
  // dump(-1) writes no spaces at all, so objects and arrays are walked here to put ", " and ": "
  // between parts, and only keys and scalars go through dump; keys are dumped to get their quotes
  // and escapes.
  const auto dump = [](const TJson& v) { return v.dump(-1, ' ', false, TJson::error_handler_t::replace); };
  std::string s;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      s += (s.empty() ? "" : ", ") + dump(it.key()) + ": " + JsonText(it.value());
    return "{" + s + "}";
  }
  if (value.is_array()) {
    for (const TJson& item : value) s += (s.empty() ? "" : ", ") + JsonText(item);
    return "[" + s + "]";
  }
  return dump(value);
}

// `value` to `decimals` places, as the figure is meant to be read. (Adding 0
// turns a -0 that a small negative rounds to into 0.)
double Rounded(double value, int decimals) {
  // Example: Rounded(80.456, 2) gives round(8045.6) = 8046, then 8046 / 100 = 80.46.
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale + 0.0;
}

// A failed file's record holds only path, ok and error; a skipped one stops after source_bytes.
// Optional members appear only when set, and they appear in the order they are set here.
TJson JsonRecord(const TFileResult& r, const TOptions& opt) {
  TJson j;
  j["path"] = r.path.string();
  j["ok"] = r.ok;
  if (!r.ok) {
    j["error"] = r.error;
    return j;
  }
  j["action"] = OutcomeName(r.outcome);
  if (opt.dryRun) j["dry_run"] = true;
  if (!r.target.empty()) j["target"] = r.target.string();
  if (r.outcome == TOutcome::ocSkipped) {
    j["source_bytes"] = r.sourceBytes;
    return j;
  }
  j["width"] = r.width;
  j["height"] = r.height;
  j["quality"] = r.quality;
  if (opt.maxBytes) j["max_bytes"] = *opt.maxBytes;
  if (r.shrunk) j["shrunk"] = true;
  if (r.score) j["score"] = Rounded(*r.score, 6);
  j["jpeg_bytes"] = r.jpegBytes;
  j["source_bytes"] = r.sourceBytes;
  // Passes '.' to FormatKB, where the text report uses its default.
  j["jpeg_kb"] = FormatKB(r.jpegBytes, '.');
  j["source_kb"] = FormatKB(r.sourceBytes, '.');
  if (!r.savedTo.empty()) j["saved"] = r.savedTo.string();
  if (!r.rasterTo.empty()) j["raster"] = r.rasterTo.string();
  if (!r.warnings.empty()) j["warnings"] = r.warnings;
  return j;
}

// Wrapping the totals in a "summary" member keeps the last array element apart from the per-file
// records.
TJson JsonSummary(const TTotals& t, const TOptions& opt, unsigned jobs) {
  TJson s;
  s["files"] = t.files;
  for (TOutcome o :
       {TOutcome::ocMeasured, TOutcome::ocWritten, TOutcome::ocCopied, TOutcome::ocKept, TOutcome::ocSkipped})
    s[OutcomeName(o)] = t.Count(o);
  s["failed"] = t.failed;
  s["unknown_skipped"] = t.unknownSkipped;
  s["source_bytes"] = t.bytesIn;
  s["output_bytes"] = t.bytesOut;
  // The library writes numbers in JSON's notation, whatever the user's locale.
  s["saved_percent"] = Rounded(t.SavedPercent(), 2);
  s["seconds"] = Rounded(t.seconds, 3);
  s["jobs"] = jobs;
  if (opt.dryRun) s["dry_run"] = true;
  TJson j;
  j["summary"] = std::move(s);
  return j;
}

// "12 files: 9 written, 1 copied, 2 failed; 3.1 MB -> 620 KB, 80% saved in 0:04".
std::string TextSummary(const TTotals& t, const TOptions& opt) {
  // Counts of zero are left out; the first part follows ": " and later ones follow ", ". Example:
  // 3 files, 2 written and 1 failed gives "3 files: 2 written, 1 failed" before the byte part and
  // the time.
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

// Spaces before a line break are trimmed, and the break together with any breaks and spaces right
// after it becomes one space. A break at the start or the end adds nothing. Example: "a \r\n  b\n"
// gives "a b".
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

// Written and measured files count their JPEG as output. Copied and kept files count the source on
// both sides, so they save nothing and lower the batch's percentage.
std::pair<int64_t, int64_t> BytesInOut(const TFileResult& r) {
  if (!r.ok || r.outcome == TOutcome::ocSkipped) return {0, 0};
  const bool jpeg = r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocMeasured;
  return {r.sourceBytes, jpeg ? r.jpegBytes : r.sourceBytes};
}

// Failed files add no bytes, because BytesInOut gives them 0 and 0; files, unknownSkipped and
// seconds are left to the caller.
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

// With --window, a skipped file still gets the text line. A failed file shows the quality that was
// asked for.
void ReportFile(const TFileResult& r, size_t index, const TOptions& opt, std::ostream& out, std::ostream& err) {
  if (opt.json) {
    out << (index == 0 ? "\n  " : ",\n  ") << JsonText(JsonRecord(r, opt));
    if (!r.ok) PrintError(r, err);
  } else if (opt.window && r.outcome != TOutcome::ocSkipped) {
    PrintWindow(r, r.ok ? r.quality : opt.quality, out);
    if (!r.ok) PrintError(r, err);
  } else {
    PrintText(r, opt, out, err);
  }
  PrintWarnings(r, err);
}

// The summary is always the array's last element: with no files it is also the first, so no comma
// goes before it.
void EndReport(const TTotals& totals, const TOptions& opt, unsigned jobs, bool batch, std::ostream& out) {
  if (opt.json) {
    out << (totals.files == 0 ? "\n  " : ",\n  ") << JsonText(JsonSummary(totals, opt, jobs)) << "\n]\n";
  } else if (!opt.window && !opt.quiet && batch) {
    out << TextSummary(totals, opt);
  }
}

}  // namespace kelprix::cli
