/*
 * Turns the command-line arguments into a TOptions, or into one line of text that says why they
 * were refused. ParseOptions walks the arguments in order and splits off any inline value. It
 * looks the name up in the kOptionRows table and calls that row's flag setter or value taker,
 * which checks the value and writes it into the options. Rotations and resizes are appended to one
 * list, so they keep the order they were given in. Only after the last argument does
 * CheckCombination refuse options that conflict or that need another option. The first refusal
 * stops the parse.
 */
#include "cli/options.h"

#include <charconv>
#include <string_view>

#include "imaging/goal.h"
#include "imaging/msssim.h"

namespace kelprix::cli {

namespace {

// Why a value is refused, or empty when it was taken.
using TRefusal = std::string;

// Takes `text` as a whole number from `lo` to `hi` and hands it to `store`;
// `what` names the option in the refusal.
template <class TStore>
TRefusal WholeNumber(const char* what, long lo, long hi, const std::string& text, TStore store) {
  // value is only read once every check below has passed, so what from_chars leaves in it after a
  // failure does not matter.
  long value = 0;
  const char* last = text.data() + text.size();
  // from_chars takes no leading spaces or '+', but it does take '-'. So "-5" parses and is then
  // refused by the range check.
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  // This refuses empty text, a number with more after it ("50%" stops at '%'), a number too large
  // for long, and any value outside lo..hi. For example, quality "0" is below lo 1.
  if (ec != std::errc() || ptr != last || value < lo || value > hi)
    return std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ", not \"" + text + "\"";
  // store runs only after every check passes, so a refused value leaves the options untouched.
  store(value);
  return {};
}

// The lower bound is always 1, so a zero width or zero percent is refused. The callers pass hi of
// at most 65500, so the cast to int32_t cannot change the value.
TRefusal Resize(TOptions& opt, TResizeMode mode, const char* what, long hi, const std::string& text) {
  return WholeNumber(what, 1, hi, text, [&](long n) {
    // Resizes are appended at the moment they are parsed, into the same list as rotations. That
    // keeps their place among the rotations.
    opt.operations.push_back({TOperation::TKind::okResize, mode, static_cast<int32_t>(n)});
  });
}

// One option of the command line. A flag takes no value: not the next
// argument, and not one given inline (--json=1 is refused as unknown).
struct TOptionRow {
  std::string_view shortName;                             // "-q"; empty when there is none
  std::string_view longName;                              // "--quality"; empty when there is none
  // ParseOptions tests flag first, and a flag row never reads a value. In every row of the table,
  // exactly one of flag and take is set.
  void (*flag)(TOptions&);                                // for a flag; otherwise null
  // Returns an empty refusal when the value was taken. ParseOptions stops at the first refusal
  // that is not empty.
  TRefusal (*take)(TOptions&, const std::string& value);  // for an option with a value
  // The value may be left out (take gets ""); the next argument is taken
  // only when it is a number.
  bool optionalValue = false;
};

// FindOption searches this table in order. Every name parsed starts with '-', so an empty
// shortName or longName never matches anything.
const TOptionRow kOptionRows[] = {
    // The squeeze and where its output goes.
    {"-q", "--quality", nullptr,
     [](TOptions& o, const std::string& v) {
       // This marks -q as given even when the value equals the default 50, so CheckCombination can
       // refuse -q together with --max-size. If the value is refused, the parse ends anyway.
       o.qualityGiven = true;
       return WholeNumber("quality", 1, 100, v, [&](long n) { o.quality = static_cast<int>(n); });
     }},
    {"", "--max-size", nullptr,
     [](TOptions& o, const std::string& v) {
       // An empty result means the text was not a byte size. Given more than once, the last
       // --max-size wins.
       const std::optional<int64_t> bytes = ParseByteSize(v);
       if (!bytes)
         return TRefusal(
             "max-size must be a number of bytes, with K or M for kilobytes or megabytes (1024 and 1048576 bytes), not "
             "\"" +
             v + "\"");
       o.maxBytes = *bytes;
       return TRefusal();
     }},
    {"", "--auto-quality", nullptr,
     [](TOptions& o, const std::string& v) {
       // v is empty when --auto-quality has no number after it, so the default score is used.
       double score = kDefaultAutoScore;
       if (!v.empty()) {
         const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), score);
         // The check is written negated, so "nan" (which from_chars accepts) also fails: every
         // comparison with NaN is false. So "1" is taken, while "0" and "1.5" are refused.
         if (ec != std::errc() || ptr != v.data() + v.size() || !(score > 0 && score <= 1))
           return TRefusal("auto-quality takes a score above 0 and at most 1, not \"" + v + "\"");
       }
       // This is set even with no value, so --auto-quality on its own turns the search on.
       o.autoScore = score;
       return TRefusal();
     },
     true},
    {"", "--shrink-to-fit", [](TOptions& o) { o.shrinkToFit = true; }, nullptr},
    {"", "--floor-quality", nullptr,
     [](TOptions& o, const std::string& v) {
       // Only the range is checked here. CheckCombination refuses --floor-quality without
       // --max-size.
       return WholeNumber("floor-quality", 1, 100, v, [&](long n) { o.floorQuality = static_cast<int>(n); });
     }},
    {"-o", "--output", nullptr,
     [](TOptions& o, const std::string& v) {
       // Any text is taken as the path. Whether it has exactly one input is checked in
       // CheckCombination.
       o.output = v;
       return TRefusal();
     }},
    {"", "--beside", [](TOptions& o) { o.beside = true; }, nullptr},
    {"", "--out-dir", nullptr,
     [](TOptions& o, const std::string& v) {
       // An empty value, from "--out-dir=" or an empty next argument, is refused here. The output
       // path is not checked in the same way.
       if (v.empty()) return TRefusal("--out-dir needs a folder");
       o.outDir = v;
       return TRefusal();
     }},
    {"", "--overwrite", [](TOptions& o) { o.overwrite = true; }, nullptr},
    {"", "--skip-existing", [](TOptions& o) { o.skipExisting = true; }, nullptr},
    {"", "--skip-if-larger", [](TOptions& o) { o.skipIfLarger = true; }, nullptr},
    {"", "--min-savings", nullptr,
     [](TOptions& o, const std::string& v) {
       double percent = 0;
       const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), percent);
       // As with auto-quality, the negated range check also refuses NaN. "12.5" is taken.
       if (ec != std::errc() || ptr != v.data() + v.size() || !(percent >= 0 && percent <= 100))
         return TRefusal("min-savings must be a percentage from 0 to 100, not \"" + v + "\"");
       // Even "--min-savings 0" sets the optional. CheckCombination tests whether it is present,
       // not its value, so 0 still counts as given there.
       o.minSavings = percent;
       return TRefusal();
     }},
    {"", "--keep-dates", [](TOptions& o) { o.keepDates = true; }, nullptr},
    {"", "--dry-run", [](TOptions& o) { o.dryRun = true; }, nullptr},
    {"-r", "", [](TOptions& o) { o.recurse = true; }, nullptr},
    {"", "--raster", nullptr,
     [](TOptions& o, const std::string& v) {
       // The extension is not checked here.
       o.raster = v;
       return TRefusal();
     }},
    // The encoder and the load.
    {"", "--progressive", [](TOptions& o) { o.squeeze.encode.progressive = true; }, nullptr},
    {"", "--optimize", [](TOptions& o) { o.squeeze.encode.optimizeHuffman = true; }, nullptr},
    {"", "--sampling", nullptr,
     [](TOptions& o, const std::string& v) {
       // This is a reference, so each branch below writes straight into the encoder's options.
       TChromaSampling& sampling = o.squeeze.encode.sampling;
       // Only these three exact spellings are taken. "4:2:0" or "420 " are refused.
       if (v == "420") {
         sampling = TChromaSampling::cs420;
       } else if (v == "422") {
         sampling = TChromaSampling::cs422;
       } else if (v == "444") {
         sampling = TChromaSampling::cs444;
       } else {
         return TRefusal("sampling takes 444, 422 or 420, not \"" + v + "\"");
       }
       return TRefusal();
     }},
    {"", "--no-orient", [](TOptions& o) { o.squeeze.autoOrient = false; }, nullptr},
    {"", "--no-color-management", [](TOptions& o) { o.squeeze.colorManagement = false; }, nullptr},
    {"", "--keep-metadata", [](TOptions& o) { o.squeeze.keepMetadata = true; }, nullptr},
    // Rotations and resizes, kept in the order given.
    {"", "--rotate", nullptr,
     [](TOptions& o, const std::string& v) {
       // The match is case-sensitive: "Right" is refused.
       if (v != "right" && v != "left") return TRefusal("rotate takes right or left, not \"" + v + "\"");
       // Only kind is set. mode and value keep their defaults, which are meant for resizes.
       TOperation op;
       op.kind = v == "right" ? TOperation::TKind::okRotateRight : TOperation::TKind::okRotateLeft;
       // Rotations share the list with resizes, so "--rotate right --width 800" turns the picture
       // first and then resizes the turned picture.
       o.operations.push_back(op);
       return TRefusal();
     }},
    {"", "--width", nullptr,
     [](TOptions& o, const std::string& v) { return Resize(o, TResizeMode::rmWidth, "width", 65500, v); }},
    {"", "--height", nullptr,
     [](TOptions& o, const std::string& v) { return Resize(o, TResizeMode::rmHeight, "height", 65500, v); }},
    {"", "--longest", nullptr,
     [](TOptions& o, const std::string& v) { return Resize(o, TResizeMode::rmLargest, "longest", 65500, v); }},
    {"", "--percent", nullptr,
     [](TOptions& o, const std::string& v) { return Resize(o, TResizeMode::rmPercent, "percent", 1000, v); }},
    {"", "--filter", nullptr,
     [](TOptions& o, const std::string& v) {
       // There is one filter for all resizes, whatever its position among them. The last --filter
       // given wins.
       return WholeNumber("filter", 0, kResampleFilterCount - 1, v, [&](long n) { o.filter = static_cast<int>(n); });
     }},
    // The run and its report.
    {"-j", "--jobs", nullptr,
     [](TOptions& o, const std::string& v) {
       // The lower bound is 1, so the default 0 (one per processor) can only be had by leaving -j
       // out.
       return WholeNumber("jobs", 1, 256, v, [&](long n) { o.jobs = static_cast<unsigned>(n); });
     }},
    {"", "--memory", nullptr,
     [](TOptions& o, const std::string& v) {
       // As with --max-size, an empty result means the text was not a byte size.
       const std::optional<int64_t> bytes = ParseByteSize(v);
       if (!bytes)
         return TRefusal(
             "memory must be a number of bytes, with K, M or G for kilobytes, megabytes or gigabytes, not \"" + v +
             "\"");
       o.memory = *bytes;
       return TRefusal();
     }},
    {"", "--quiet", [](TOptions& o) { o.quiet = true; }, nullptr},
    {"", "--json", [](TOptions& o) { o.json = true; }, nullptr},
    {"", "--window", [](TOptions& o) { o.window = true; }, nullptr},
    {"", "--make-sample", nullptr,
     [](TOptions& o, const std::string& v) {
       // Giving this skips every check in CheckCombination, including the one that requires an
       // input file.
       o.makeSample = v;
       return TRefusal();
     }},
    {"-h", "--help", [](TOptions& o) { o.help = true; }, nullptr},
    {"-V", "--version", [](TOptions& o) { o.version = true; }, nullptr},
};

// Returns null when no row matches, for example for "-x". ParseOptions then reports an unknown
// option.
const TOptionRow* FindOption(std::string_view name) {
  for (const TOptionRow& row : kOptionRows)
    if (name == row.shortName || name == row.longName) return &row;
  return nullptr;
}

// The options that do not go together, and those that need another.
TRefusal CheckCombination(const TOptions& opt) {
  // Help, version and the sample picture need no input files. With any of them, the other
  // combinations are not checked.
  if (opt.help || opt.version || opt.makeSample) return {};
  if (opt.files.empty()) return "no input file";
  // Only the number of paths given is counted, so one folder passes this check.
  if (opt.output && opt.files.size() != 1) return "-o/--output takes one input file";
  if (opt.raster && opt.files.size() != 1) return "--raster takes one input file";
  // These are the options that name where the JPEG goes. --raster is not one of them, although
  // --overwrite accepts it.
  const bool writes = opt.beside || opt.output || opt.outDir;
  if (opt.overwrite && !writes && !opt.raster)
    return "--overwrite goes with --beside, --out-dir, -o/--output or --raster";
  // Counts how many of the three output modes are set. "--beside --out-dir x" gives 2 and is
  // refused.
  if (int(opt.beside) + int(opt.output.has_value()) + int(opt.outDir.has_value()) > 1)
    return "choose one of -o/--output, --beside and --out-dir";
  // When both are given, the message names --skip-existing.
  if ((opt.skipExisting || opt.keepDates) && !writes)
    return std::string(opt.skipExisting ? "--skip-existing" : "--keep-dates") +
           " goes with --beside, --out-dir or -o/--output";
  // These test presence: --max-size and --auto-quality are allowed together, but neither goes with
  // -q.
  if ((opt.maxBytes || opt.autoScore) && opt.qualityGiven)
    return "choose either -q/--quality or --max-size and --auto-quality";
  // The test is on whether floorQuality is present, so "--floor-quality 40" without --max-size is
  // refused even though it equals the default.
  if ((opt.shrinkToFit || opt.floorQuality) && !opt.maxBytes)
    return "--shrink-to-fit and --floor-quality go with --max-size";
  if (opt.skipExisting && opt.overwrite) return "choose either --skip-existing or --overwrite";
  // The source's bytes would not show the rotations and resizes asked for.
  if ((opt.skipIfLarger || opt.minSavings) && !opt.operations.empty())
    return "--skip-if-larger and --min-savings keep the source, which cannot go with --rotate or a resize";
  return {};
}

}  // namespace

// This is a single pass. i moves one extra step whenever a value is taken from the next argument.
std::optional<TOptions> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  TOptions opt;
  // Once "--" has been seen, every later argument is a file, even one that starts with '-'.
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Empty arguments, arguments without a leading dash, and a lone "-" are all kept as paths.
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      opt.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    // --name=VALUE and -xVALUE (-q50, -j4) carry their value inline.
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Long form: the value follows the first '='. "--quality=80" gives the name "--quality" and
    // the value "80". Without '=', there is no inline value.
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        name = arg.substr(0, eq);
      }
    } else if (arg.size() > 2) {
      inlineValue = arg.substr(2);
      name = arg.substr(0, 2);
    }
    const TOptionRow* row = FindOption(name);
    // A flag with an inline value is reported as unknown, as with "--json=1" or "-rq".
    if (!row || (row->flag && inlineValue)) {
      error = "unknown option " + arg;
      return std::nullopt;
    }
    if (row->flag) {
      row->flag(opt);
      continue;
    }
    // Only --auto-quality has an optional value. It always leaves this block with inlineValue set,
    // which may be "".
    if (row->optionalValue && !inlineValue) {
      // Only a number that follows is the value: a file name is not.
      double number = 0;
      // next is null when the option is the last argument.
      const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
      const bool numeric =
          next && !next->empty() &&
          std::from_chars(next->data(), next->data() + next->size(), number).ptr == next->data() + next->size();
      inlineValue = numeric ? args[++i] : std::string();
    }
    // The next argument is the value whatever it looks like: -q -5 refuses -5.
    if (!inlineValue && i + 1 >= args.size()) {
      error = "option " + name + " needs a value";
      return std::nullopt;
    }
    // args[++i] takes the next argument even when it starts with '-'. "-o -x" writes to a file
    // named "-x".
    if (TRefusal refusal = row->take(opt, inlineValue ? *inlineValue : args[++i]); !refusal.empty()) {
      error = refusal;
      return std::nullopt;
    }
  }
  // Conflicts are checked only after all arguments, so the order the options were given in does
  // not matter for them.
  if (TRefusal refusal = CheckCombination(opt); !refusal.empty()) {
    error = refusal;
    return std::nullopt;
  }
  return opt;
}

// This is one fixed text, not built from kOptionRows. Defaults, ranges and option names given here
// must be kept in line with the table and TOptions by hand.
std::string HelpText() {
  return "Usage: kelprix-cli [options] PATH...\n"
         "Squeezes each picture: draws it onto a white 24-bit raster, encodes that as\n"
         "a baseline JPEG and reports its size next to the source file's size. A PATH\n"
         "that is a folder stands for the pictures in it.\n"
         "\n"
         "Options:\n"
         "  -q, --quality N   JPEG quality 1..100 (default 50)\n"
         "      --max-size SIZE  instead of -q: the highest quality whose JPEG takes\n"
         "                    at most SIZE bytes (500000, 500K, 1.5M; K = 1024 bytes),\n"
         "                    found for each file by encoding it\n"
         "      --auto-quality [SCORE]  instead of -q: the lowest quality whose JPEG,\n"
         "                    decoded, keeps a perceptual score of at least SCORE\n"
         "                    against the picture (MS-SSIM on luma and chroma, 0..1;\n"
         "                    default 0.99); with\n"
         "                    --max-size the lower of the two qualities\n"
         "      --shrink-to-fit  when not even quality 1 fits --max-size: resize the\n"
         "                    picture (Lanczos-3) to the largest size that fits at\n"
         "                    the floor quality (without it such a file fails, and\n"
         "                    the message says which size would fit)\n"
         "      --floor-quality N  the quality of --shrink-to-fit (default 40)\n"
         "  -o, --output FILE write the JPEG to FILE (one input only)\n"
         "      --beside      write the JPEG beside the source as NAME.jpg, or as\n"
         "                    NAME[1].jpg, NAME[2].jpg ... when that name is taken\n"
         "      --out-dir DIR write the JPEGs into DIR as NAME.jpg, the tree below\n"
         "                    each given folder mirrored below DIR\n"
         "      --overwrite   with --beside: always write NAME.jpg, replacing it; with\n"
         "                    --out-dir: replace existing files; with any output:\n"
         "                    allow replacing the file's own source, or putting JPEG\n"
         "                    data into a file named otherwise (see below)\n"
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
         "      --memory LIMIT  the memory the files squeezed at once may take\n"
         "                    together (512M, 2G; default half of the physical\n"
         "                    memory): a large picture waits until it fits, one\n"
         "                    larger than LIMIT is squeezed alone\n"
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
         "given. Even then an output replaces only its own source, never another\n"
         "input, and never the output of another input of the same run.\n"
         "\n"
         "Exit status: 0 when every file was squeezed (or skipped as asked), 1 when\n"
         "any failed (the others are still done), 2 for a usage error.\n";
}

}  // namespace kelprix::cli
