#include "cli/cli.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "cli/raster_out.h"
#include "formats/registry.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"
#include "imaging/view_rect.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/graphic.h"
#include "platform/jpegimage.h"
#include "platform/messages.h"
#include "platform/version.h"
#include "registration/register_all.h"

namespace kelprix::cli {

namespace fs = std::filesystem;

namespace {

bool ParseInt(const std::string& text, long lo, long hi, long& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last && value >= lo && value <= hi;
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

// A message on one line: line breaks inside it (some fixed texts have them)
// become a single space.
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

bool HasJpegExtension(const fs::path& path) {
  const std::string ext = LowerCaseExtension(ExtractExtension(path));
  return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif";
}

// Choosing a free numbered name and writing it must not interleave between
// workers that squeeze sources of the same base name.
std::mutex gBesideLock;

TFileResult SqueezeOne(const fs::path& path, const TOptions& opt, const TInputFiles& inputs) {
  TFileResult r;
  r.path = path;
  try {
    // Named outputs are known before anything is loaded.
    if (opt.output) CheckOutputTarget(*opt.output, true, inputs, opt.overwrite);
    if (opt.raster) CheckOutputTarget(*opt.raster, false, inputs, opt.overwrite);
    TPicture held, display;
    std::optional<TRasterFileWriter> rasterWriter;
    if (opt.operations.empty()) {
      r.jpegBytes = SqueezeFile(path, held, &display, opt.quality);
      r.captionWidth = display.Width();
      r.captionHeight = display.Height();
    } else {
      // Only the last result is encoded: the encodings the window makes after
      // each command change nothing that the end result shows.
      SqueezeFile(path, held, nullptr, opt.quality);
      auto& jpeg = dynamic_cast<TJPEGImage&>(*held.Graphic());
      r.captionWidth = jpeg.Width();
      r.captionHeight = jpeg.Height();
      for (const TOperation& op : opt.operations) {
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
            ResizeJpeg(jpeg, ComputeTargetRect(jpeg, op.mode, op.value), opt.filter);
            r.captionWidth = jpeg.Width();
            r.captionHeight = jpeg.Height();
            break;
        }
      }
      // The raster file is written while the result is encoded.
      if (opt.raster) rasterWriter.emplace(jpeg.Bitmap(), *opt.raster);
      r.jpegBytes = EncodeToView(jpeg, display, opt.quality);
    }
    r.sourceBytes = SourceFileSize(path);
    r.width = display.Width();
    r.height = display.Height();
    if (opt.output) {
      display.SaveToFile(*opt.output);
      r.savedTo = *opt.output;
    }
    if (opt.beside && display.Graphic()) {
      std::lock_guard<std::mutex> lock(gBesideLock);
      const fs::path name = opt.overwrite ? ChangeExt(path, ".jpg") : NumberedJpegName(path, ".jpg");
      CheckOutputTarget(name, true, inputs, opt.overwrite);
      display.SaveToFile(name);
      r.savedTo = name;
    }
    if (opt.raster) {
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
  out << "panel 3: " << (r.ok ? r.path.string() : "Image failed to load!") << "\n";
}

void PrintText(const TFileResult& r, int quality, std::ostream& out, std::ostream& err) {
  if (!r.ok) {
    err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
    return;
  }
  out << r.path.string() << ": " << r.width << " x " << r.height << ", JPEG " << FormatKB(r.jpegBytes) << " at quality "
      << quality << ", source " << FormatKB(r.sourceBytes) << "\n";
  if (!r.savedTo.empty()) out << "  saved " << r.savedTo.string() << "\n";
  if (!r.rasterTo.empty()) out << "  raster " << r.rasterTo.string() << "\n";
}

std::string JsonRecord(const TFileResult& r, int quality) {
  std::string s = "{\"path\": " + JsonString(r.path.string()) + ", \"ok\": " + (r.ok ? "true" : "false");
  if (!r.ok) return s + ", \"error\": " + JsonString(r.error) + "}";
  s += ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height);
  s += ", \"quality\": " + std::to_string(quality);
  s += ", \"jpeg_bytes\": " + std::to_string(r.jpegBytes) + ", \"source_bytes\": " + std::to_string(r.sourceBytes);
  s += ", \"jpeg_kb\": " + JsonString(FormatKB(r.jpegBytes, '.'));
  s += ", \"source_kb\": " + JsonString(FormatKB(r.sourceBytes, '.'));
  if (!r.savedTo.empty()) s += ", \"saved\": " + JsonString(r.savedTo.string());
  if (!r.rasterTo.empty()) s += ", \"raster\": " + JsonString(r.rasterTo.string());
  return s + "}";
}

}  // namespace

TInputFiles::TInputFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) Add(file);
}

void TInputFiles::Add(const fs::path& file) {
  fFiles.push_back(file);
  if (const std::optional<TFileId> id = FileIdOf(file)) fIds.insert(*id);
}

bool TInputFiles::Contains(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (const std::optional<TFileId> id = FileIdOf(path)) return fIds.count(*id) != 0;
  return std::any_of(fFiles.begin(), fFiles.end(),
                     [&](const fs::path& file) { return fs::equivalent(file, path, ec); });
}

void CheckOutputTarget(const fs::path& target, bool jpegData, const TInputFiles& inputs, bool overwrite) {
  if (overwrite) return;
  if (inputs.Contains(target)) throw EFCreateError(Format(msg::kOutputIsInput, target.string().c_str()));
  std::error_code ec;
  if (jpegData && fs::exists(fs::symlink_status(target, ec)) && !HasJpegExtension(target))
    throw EFCreateError(Format(msg::kOutputNotJpegName, target.string().c_str()));
}

std::string HelpText() {
  return "Usage: kelprix-cli [options] FILE...\n"
         "Squeezes each picture: draws it onto a white 24-bit raster, encodes that as\n"
         "a baseline JPEG and reports its size next to the source file's size.\n"
         "\n"
         "Options:\n"
         "  -q, --quality N   JPEG quality 1..100 (default 50)\n"
         "  -o, --output FILE write the JPEG to FILE (one input only)\n"
         "      --beside      write the JPEG beside the source as NAME.jpg, or as\n"
         "                    NAME[1].jpg, NAME[2].jpg ... when that name is taken\n"
         "      --overwrite   with --beside: always write NAME.jpg, replacing it; with\n"
         "                    any output: allow replacing an input file, or putting\n"
         "                    JPEG data into a file named otherwise (see below)\n"
         "      --raster FILE write the 24-bit working raster as .ppm or .png\n"
         "                    (one input only)\n"
         "      --json        print the results as JSON\n"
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
         "  -j, --jobs N      squeeze N files at a time (default 1)\n"
         "  -h, --help        show this help\n"
         "  -V, --version     show the version\n"
         "\n"
         "Rotations and resizes apply in the order given, each to the result of the\n"
         "one before, between loading and encoding; a resize never reloads the source.\n"
         "Sizes are rounded as the window's resize dialog rounds them.\n"
         "\n"
         "No output replaces an input file (by any name or link), nor does -o put\n"
         "JPEG data into an existing file whose name does not end in .jpg, .jpeg,\n"
         ".jpe or .jfif, unless --overwrite is given.\n"
         "\n"
         "Exit status: 0 when every file was squeezed, 1 when any failed (the others\n"
         "are still done), 2 for a usage error.\n";
}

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
      p[0] = static_cast<uint8_t>(255 - y * 255 / kHeight);
      p[1] = static_cast<uint8_t>((x + y) * 255 / (kWidth + kHeight));
      p[2] = static_cast<uint8_t>(x * 255 / kWidth);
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
    } else if (!hasInline && arg == "--beside") {
      opt.beside = true;
    } else if (!hasInline && arg == "--overwrite") {
      opt.overwrite = true;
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
  if (opt.overwrite && !opt.beside && !opt.output && !opt.raster) {
    error = "--overwrite goes with --beside, -o/--output or --raster";
    return std::nullopt;
  }
  if (opt.output && opt.beside) {
    error = "choose either -o/--output or --beside";
    return std::nullopt;
  }
  return opt;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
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

  const TInputFiles inputs(opt.files);
  const size_t count = opt.files.size();
  std::vector<std::optional<TFileResult>> results(count);
  std::mutex lock;
  std::condition_variable done;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      TFileResult r = SqueezeOne(opt.files[i], opt, inputs);
      std::lock_guard<std::mutex> g(lock);
      results[i] = std::move(r);
      done.notify_all();
    }
  };
  std::vector<std::thread> threads;
  const unsigned jobs = static_cast<unsigned>(std::min<size_t>(opt.jobs, count));
  for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);

  // Results are printed in the order of the command line, as soon as each is known.
  int status = 0;
  bool first = true;
  if (opt.json) out << "[";
  for (size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> g(lock);
    done.wait(g, [&] { return results[i].has_value(); });
    const TFileResult r = std::move(*results[i]);
    g.unlock();
    if (!r.ok) status = 1;
    if (opt.json) {
      out << (first ? "\n  " : ",\n  ") << JsonRecord(r, opt.quality);
      if (!r.ok) err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
    } else if (opt.window) {
      PrintWindow(r, opt.quality, out);
      if (!r.ok) err << "kelprix-cli: " << r.path.string() << ": " << OneLine(r.error) << "\n";
    } else {
      PrintText(r, opt.quality, out, err);
    }
    out.flush();
    first = false;
  }
  if (opt.json) out << "\n]\n";
  for (std::thread& t : threads) t.join();
  return status;
}

}  // namespace kelprix::cli
