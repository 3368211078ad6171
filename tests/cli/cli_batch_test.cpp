// kelprix-cli on batches: folders, workers, outputs that must never be
// half-written or replaced unasked, and the progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "png/png_test_util.h"
#include "support/test_support.h"

extern char** environ;

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;
using TBytes = std::vector<uint8_t>;

// Every file below `root`: its path relative to root, with its bytes.
std::map<std::string, TBytes> Tree(const fs::path& root) {
  std::map<std::string, TBytes> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().lexically_relative(root).string()] = test::ReadFile(e.path());
  return files;
}

// The records of a --json run: path -> action ("failed" for a failure).
std::vector<std::pair<std::string, std::string>> Records(const std::string& json) {
  static const std::regex record(R"re(\{"path": "([^"]*)", "ok": (true|false)(, "action": "(\w+)")?)re");
  std::vector<std::pair<std::string, std::string>> out;
  for (std::sregex_iterator it(json.begin(), json.end(), record), end; it != end; ++it)
    out.emplace_back((*it)[1], (*it)[2] == "true" ? (*it)[4].str() : "failed");
  return out;
}

// The value of "key" in the summary record, as text.
std::string Summary(const std::string& json, const std::string& key) {
  const size_t at = json.find("{\"summary\": {");
  if (at == std::string::npos) return "(no summary)";
  const std::regex field("\"" + key + "\": ([^,}]*)");
  std::smatch m;
  const std::string tail = json.substr(at);
  return std::regex_search(tail, m, field) ? m[1].str() : "(no " + key + ")";
}

// A flat gray PNG of a few dozen bytes: any JPEG of it is larger.
TBytes FlatPng(int w = 16, int h = 16) {
  TBytes raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), size_t(w), 128);
  }
  return pngtest::File(w, h, 8, 0, raw);
}

class CliBatch : public ::testing::Test {
 protected:
  // A 24-bit BMP of the pattern; returns the JPEG the default squeeze makes of it.
  TBytes Bmp(const fs::path& path, int w = 40, int h = 30, uint32_t seed = 1) {
    fs::create_directories(path.parent_path());
    const TBitmap pattern = test::PatternBitmap(w, h, TPixelFormat::pf24bit, seed);
    pattern.SaveToFile(path);
    return EncodeJpeg(pattern, 50);
  }
  std::string P(const std::string& name) const { return (dir / name).string(); }
  test::TTempDir dir;
};

TEST_F(CliBatch, FoldersListTheirPicturesInOrderAndMirrorTheTree) {
  const TBytes a = Bmp(dir / "in" / "a.bmp", 40, 30, 1), b = Bmp(dir / "in" / "b.bmp", 30, 20, 2);
  const TBytes c = Bmp(dir / "in" / "sub" / "c.bmp", 20, 20, 3), d = Bmp(dir / "in" / "sub" / "deeper" / "d.bmp");
  const TBytes e = Bmp(dir / "e.bmp", 10, 10, 5);
  test::WriteFile(dir / "in" / "notes.txt", {'n'});
  test::WriteFile(dir / "in" / "sub" / "README", {'r'});
  // A folder with a picture's name is a folder.
  fs::create_directories(dir / "in" / "folder.png");

  // Without -r: the files directly in the folder, then the file named.
  auto r = RunCli({"--json", "--out-dir", P("flat"), P("in"), P("e.bmp")});
  ASSERT_EQ(r.status, 0) << r.err;
  using TRecords = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Records(r.out),
            (TRecords{{P("in/a.bmp"), "written"}, {P("in/b.bmp"), "written"}, {P("e.bmp"), "written"}}));
  EXPECT_EQ(Summary(r.out, "unknown_skipped"), "1");
  EXPECT_EQ(Tree(dir / "flat"), (std::map<std::string, TBytes>{{"a.jpg", a}, {"b.jpg", b}, {"e.jpg", e}}));

  // With -r: everything below, in byte order of the paths, the tree mirrored.
  r = RunCli({"-r", "--json", "--out-dir", P("deep"), P("in")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.out), (TRecords{{P("in/a.bmp"), "written"},
                                      {P("in/b.bmp"), "written"},
                                      {P("in/sub/c.bmp"), "written"},
                                      {P("in/sub/deeper/d.bmp"), "written"}}));
  EXPECT_EQ(Summary(r.out, "unknown_skipped"), "2");
  EXPECT_EQ(Summary(r.out, "written"), "4");
  EXPECT_EQ(Summary(r.out, "failed"), "0");
  const int64_t sources = int64_t(fs::file_size(dir / "in/a.bmp") + fs::file_size(dir / "in/b.bmp") +
                                  fs::file_size(dir / "in/sub/c.bmp") + fs::file_size(dir / "in/sub/deeper/d.bmp"));
  EXPECT_EQ(Summary(r.out, "source_bytes"), std::to_string(sources));
  EXPECT_EQ(Summary(r.out, "output_bytes"), std::to_string(a.size() + b.size() + c.size() + d.size()));
  EXPECT_EQ(Tree(dir / "deep"),
            (std::map<std::string, TBytes>{{"a.jpg", a}, {"b.jpg", b}, {"sub/c.jpg", c}, {"sub/deeper/d.jpg", d}}));

  // Text: a line per file and the batch's summary.
  r = RunCli({"-r", P("in")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("4 files: 4 squeezed; 2 files of unknown type left alone; "), std::string::npos) << r.out;
}

// What is no regular file inside a listed folder is left alone and counted
// with the files of unknown type: a FIFO (never opened: it would wait for a
// writer), a dangling symlink; a symlink to a folder is passed over.
TEST_F(CliBatch, EntriesThatAreNoFilesAreCountedWithTheUnknown) {
  Bmp(dir / "in" / "a.bmp");
  ASSERT_EQ(mkfifo((dir / "in" / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere.bmp", dir / "in" / "gone.bmp");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in" / "linked.png");
  test::WriteFile(dir / "in" / "notes.txt", {'n'});
  auto r = RunCli({"--json", P("in")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.out).size(), 1u) << r.out;
  EXPECT_EQ(Summary(r.out, "unknown_skipped"), "3");
  r = RunCli({P("in")});
  EXPECT_NE(r.out.find("1 file: 1 squeezed; 3 files of unknown type left alone; "), std::string::npos) << r.out;
}

// The outputs of an earlier run into a folder below the inputs are no inputs.
TEST_F(CliBatch, AnOutputFolderBelowTheInputsIsNotEntered) {
  Bmp(dir / "in" / "a.bmp");
  Bmp(dir / "in" / "sub" / "b.bmp");
  for (int run = 0; run < 2; ++run) {
    const auto r = RunCli({"-r", "--json", "--skip-existing", "--out-dir", P("in/small"), P("in")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Records(r.out).size(), 2u) << r.out;
    EXPECT_EQ(Summary(r.out, run == 0 ? "written" : "skipped"), "2");
  }
  EXPECT_EQ(Tree(dir / "in" / "small").size(), 2u);
}

// File names are bytes, not always UTF-8: the report stays JSON all the same,
// U+FFFD standing in for a byte that is not.
TEST_F(CliBatch, JsonOfANameThatIsNotUtf8) {
  const std::string odd = std::string("b") + '\xFF' + ".bmp", shown = "b\xEF\xBF\xBD";
  Bmp(dir / "in" / "a.bmp");
  Bmp(dir / "in" / odd, 30, 20, 2);
  const auto r = RunCli({"--json", "--out-dir", P("out"), P("in")});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json report;
  ASSERT_NO_THROW(report = nlohmann::json::parse(r.out)) << r.out;
  ASSERT_EQ(report.size(), 3u) << r.out;
  EXPECT_EQ(report[1]["path"], P("in/" + shown + ".bmp"));
  EXPECT_EQ(report[1]["saved"], P("out/" + shown + ".jpg"));
  EXPECT_EQ(report[2]["summary"]["written"], 2);
  using TRecords = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Records(r.out), (TRecords{{P("in/a.bmp"), "written"}, {P("in/" + shown + ".bmp"), "written"}}));
  EXPECT_TRUE(fs::exists(dir / "out" / (std::string("b") + '\xFF' + ".jpg")));
}

// The same records and the same bytes whatever the number of workers, with
// files of very different sizes so that later ones finish first.
TEST_F(CliBatch, WorkersChangeNeitherTheOrderNorTheBytes) {
  std::map<std::string, TBytes> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(10 + i) + ".bmp";
    const int side = i % 3 == 0 ? 400 - i * 20 : 8 + i;
    expected["f" + std::to_string(10 + i) + ".jpg"] = Bmp(dir / "in" / name, side, side * 3 / 4, uint32_t(i));
  }
  test::WriteFile(dir / "in" / "f15x.png", {'x'});  // fails, in its place
  std::string first;
  for (const char* jobs : {"1", "2", "5"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const fs::path out = dir / (std::string("out") + jobs);
    const auto r = RunCli({"-j", jobs, "--json", "--out-dir", out.string(), P("in")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Tree(out), expected);
    // Records without the output folder's name and the timing.
    std::string records = r.out.substr(0, r.out.find("{\"summary\""));
    for (size_t at; (at = records.find(out.string())) != std::string::npos;)
      records.replace(at, out.string().size(), "OUT");
    if (first.empty()) first = records;
    EXPECT_EQ(records, first);
    const auto list = Records(r.out);
    ASSERT_EQ(list.size(), 13u);
    EXPECT_EQ(list[6], std::make_pair(P("in/f15x.png"), std::string("failed")));
    EXPECT_EQ(Summary(r.out, "jobs"), jobs);
  }
}

// Inputs whose outputs have the same name are done in input order under any
// number of workers: beside the sources they take the numbered names in that
// order; into an output folder the first one wins and the others say why.
TEST_F(CliBatch, OutputsOfTheSameNameFollowInputOrder) {
  const fs::path in = dir / "in";
  const TBytes fromBmp = Bmp(in / "a.bmp", 40, 30, 1);
  const TBitmap dibPattern = test::PatternBitmap(30, 30, TPixelFormat::pf24bit, 2);
  dibPattern.SaveToFile(in / "a.dib");
  test::WriteFile(in / "a.png", FlatPng());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = RunCli({"-j", "3", "--out-dir", P("out"), in.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Tree(dir / "out"), (std::map<std::string, TBytes>{{"a.jpg", fromBmp}}));
    const std::string target = (dir / "out" / "a.jpg").string();
    EXPECT_EQ(r.err, "kelprix-cli: " + (in / "a.dib").string() + ": " +
                         Format(msg::kOutputOfEarlierInput, target.c_str(), (in / "a.bmp").string().c_str()) + "\n" +
                         "kelprix-cli: " + (in / "a.png").string() + ": " +
                         Format(msg::kOutputOfEarlierInput, target.c_str(), (in / "a.bmp").string().c_str()) + "\n");
    fs::remove_all(dir / "out");

    r = RunCli({"-j", "3", "--beside", in.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(in / "a.jpg"), fromBmp);
    EXPECT_EQ(test::ReadFile(in / "a[1].jpg"), EncodeJpeg(dibPattern, 50));
    EXPECT_TRUE(fs::exists(in / "a[2].jpg"));
    for (const char* name : {"a.jpg", "a[1].jpg", "a[2].jpg"}) fs::remove(in / name);
  }
}

// Same-stem inputs of three types, beside their sources or into an output
// folder (elsewhere, or onto the first source folder), with and without
// --overwrite, in one folder and in two, on one worker and on four: no input
// is lost, and no output replaces another input or another output of the
// batch. --overwrite lets a JPEG source be squeezed in place, nothing more.
// Each input has a size of its own, so a file tells whose output it is.
TEST_F(CliBatch, NoOutputReplacesAnotherInputOrOutputOfTheBatch) {
  struct TInput {
    const char* rel;
    int w, h;
  };
  const std::vector<TInput> oneFolder = {{"d1/x.bmp", 40, 30}, {"d1/x.jpg", 48, 32}, {"d1/x.png", 16, 16}};
  const std::vector<TInput> twoFolders = {
      {"d1/x.bmp", 40, 30}, {"d1/x.jpg", 48, 32}, {"d2/x.jpg", 56, 24}, {"d2/x.png", 24, 20}};
  enum TWhere { kBeside, kOutDirElsewhere, kOutDirOntoSource };
  const struct {
    TWhere where;
    bool overwrite;
    bool two;
    size_t written;  // the rest fail
  } cases[] = {
      // Beside: numbered names; with --overwrite each JPEG is squeezed in place
      // and the others, whose NAME.jpg is that JPEG, are refused.
      {kBeside, false, false, 3},
      {kBeside, true, false, 1},
      {kBeside, false, true, 4},
      {kBeside, true, true, 2},
      // One output folder: the first input takes the name.
      {kOutDirElsewhere, false, false, 1},
      {kOutDirElsewhere, true, false, 1},
      {kOutDirElsewhere, false, true, 1},
      {kOutDirElsewhere, true, true, 1},
      // Onto d1: d1/x.jpg exists; with --overwrite only d1/x.jpg replaces it.
      {kOutDirOntoSource, false, false, 0},
      {kOutDirOntoSource, true, false, 1},
      {kOutDirOntoSource, false, true, 0},
      {kOutDirOntoSource, true, true, 1},
  };
  const char* whereName[] = {"--beside", "--out-dir elsewhere", "--out-dir onto d1"};
  for (const auto& c : cases) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(whereName[c.where]) + (c.overwrite ? " --overwrite" : "") +
                   (c.two ? ", two folders" : ", one folder") + ", -j " + jobs);
      const fs::path root = dir / "batch";
      fs::remove_all(root);
      const std::vector<TInput>& inputs = c.two ? twoFolders : oneFolder;
      std::map<std::string, TBytes> original;  // absolute path -> bytes
      std::map<std::string, std::pair<int, int>> size;
      for (const TInput& in : inputs) {
        const fs::path file = root / in.rel;
        fs::create_directories(file.parent_path());
        const std::string ext = file.extension().string();
        if (ext == ".bmp") test::PatternBitmap(in.w, in.h, TPixelFormat::pf24bit, 3).SaveToFile(file);
        if (ext == ".jpg")
          test::WriteFile(file, EncodeJpeg(test::PatternBitmap(in.w, in.h, TPixelFormat::pf24bit, 4), 90));
        if (ext == ".png") test::WriteFile(file, FlatPng(in.w, in.h));
        original[file.string()] = test::ReadFile(file);
        size[file.string()] = {in.w, in.h};
      }
      std::vector<std::string> args = {"--json", "-j", jobs};
      if (c.where == kBeside) args.push_back("--beside");
      if (c.where == kOutDirElsewhere) args.insert(args.end(), {"--out-dir", (root / "out").string()});
      if (c.where == kOutDirOntoSource) args.insert(args.end(), {"--out-dir", (root / "d1").string()});
      if (c.overwrite) args.push_back("--overwrite");
      args.push_back((root / "d1").string());
      if (c.two) args.push_back((root / "d2").string());
      const auto r = RunCli(args);
      EXPECT_EQ(r.status, c.written == inputs.size() ? 0 : 1) << r.err;
      nlohmann::json report;
      ASSERT_NO_THROW(report = nlohmann::json::parse(r.out)) << r.out;
      ASSERT_EQ(report.size(), inputs.size() + 1) << r.out;

      // Each output holds its own input's picture, and no two share a file.
      std::map<std::string, std::string> writerOf;  // output -> input
      for (size_t i = 0; i < inputs.size(); ++i) {
        const nlohmann::json& rec = report[i];
        if (!rec.contains("saved")) continue;
        const std::string input = rec["path"], saved = rec["saved"];
        ASSERT_TRUE(writerOf.emplace(saved, input).second) << saved << " written twice:\n" << r.out;
        TJPEGImage jpeg;
        ASSERT_NO_THROW(jpeg.LoadFromFile(saved)) << saved;
        EXPECT_EQ(std::make_pair(jpeg.Width(), jpeg.Height()), size.at(input)) << saved << " is not " << input << "'s";
        EXPECT_EQ(int64_t(fs::file_size(saved)), rec["jpeg_bytes"].get<int64_t>()) << saved;
      }
      EXPECT_EQ(writerOf.size(), c.written) << r.out;
      // Every input is there: as it was, or (with --overwrite) squeezed in place.
      for (const auto& [input, bytes] : original) {
        ASSERT_TRUE(fs::exists(input)) << input << " was lost";
        if (test::ReadFile(input) == bytes) continue;
        EXPECT_TRUE(c.overwrite) << input;
        const auto w = writerOf.find(input);
        ASSERT_NE(w, writerOf.end()) << input << " changed, but no record wrote it";
        EXPECT_EQ(w->second, input) << input << " was replaced by another input's output";
      }
      // Nothing else was written.
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
          EXPECT_TRUE(original.count(e.path().string()) || writerOf.count(e.path().string())) << e.path();
        }
      }
      // The case the fault was found with: the bitmap's output would have
      // replaced the photograph before it was read.
      if (c.where == kBeside && c.overwrite) {
        const std::string photo = (root / "d1/x.jpg").string();
        EXPECT_EQ(report[0]["error"], Format(msg::kOutputIsOtherInput, photo.c_str()));
      }
    }
  }
}

// Each safe-output option on three sources: a BMP that squeezes well, a JPEG
// that squeezes to more bytes than it has, and a PNG of a few bytes.
TEST_F(CliBatch, SafeOutputOptions) {
  const fs::path in = dir / "in";
  const TBytes photoJpeg = Bmp(in / "photo.bmp", 48, 32);
  const TBytes small = EncodeJpeg(test::PatternBitmap(64, 48, TPixelFormat::pf24bit, 9), 5);
  test::WriteFile(in / "small.jpg", small);
  test::WriteFile(in / "tiny.png", FlatPng());
  const double photoSaves = 100.0 * (1.0 - double(photoJpeg.size()) / double(fs::file_size(in / "photo.bmp")));
  const TBytes old = {'o', 'l', 'd'};

  enum TContent { kAbsent, kOld, kJpeg, kSource };
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool oldPhoto;  // out/photo.jpg holds "old" before the run
    int status;
    const char* actions;  // photo small tiny
    TContent photo, smallOut, tinyOut;
  } cases[] = {
      {"an existing output stays", {}, true, 1, "failed written written", kOld, kJpeg, kJpeg},
      {"--overwrite replaces it", {"--overwrite"}, true, 0, "written written written", kJpeg, kJpeg, kJpeg},
      {"--skip-existing leaves it", {"--skip-existing"}, true, 0, "skipped written written", kOld, kJpeg, kJpeg},
      {"--skip-if-larger copies a JPEG source and keeps the rest",
       {"--skip-if-larger"},
       false,
       0,
       "written copied kept",
       kJpeg,
       kSource,
       kAbsent},
      {"--min-savings above what the BMP saves",
       {"--min-savings", std::to_string(photoSaves + 1)},
       false,
       0,
       "kept copied kept",
       kAbsent,
       kSource,
       kAbsent},
      {"--min-savings below it",
       {"--min-savings", std::to_string(photoSaves - 1)},
       false,
       0,
       "written copied kept",
       kJpeg,
       kSource,
       kAbsent},
      {"--dry-run writes nothing",
       {"--dry-run", "--skip-if-larger"},
       false,
       0,
       "written copied kept",
       kAbsent,
       kAbsent,
       kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    if (c.oldPhoto) {
      fs::create_directories(out);
      test::WriteFile(out / "photo.jpg", old);
    }
    std::vector<std::string> args = {"-j", "2", "--json", "--out-dir", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(in.string());
    const auto r = RunCli(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string actions;
    for (const auto& [path, action] : Records(r.out)) actions += (actions.empty() ? "" : " ") + action;
    EXPECT_EQ(actions, c.actions) << r.out;
    const auto tree = Tree(out);
    const struct {
      const char* name;
      TContent content;
      TBytes jpeg, source;
    } files[] = {
        {"photo.jpg", c.photo, photoJpeg, {}}, {"small.jpg", c.smallOut, {}, small}, {"tiny.jpg", c.tinyOut, {}, {}}};
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      const auto found = tree.find(f.name);
      if (f.content == kAbsent) {
        EXPECT_EQ(found, tree.end());
        continue;
      }
      ASSERT_NE(found, tree.end());
      if (f.content == kOld) {
        EXPECT_EQ(found->second, old);
      }
      if (f.content == kSource) {
        EXPECT_EQ(found->second, f.source);
      }
      if (f.content == kJpeg && !f.jpeg.empty()) {
        EXPECT_EQ(found->second, f.jpeg);
      }
      // Everything written is a whole JPEG.
      if (f.content == kJpeg) {
        EXPECT_EQ(found->second.at(0), 0xFF);
      }
    }
    EXPECT_EQ(tree.size(), size_t(c.photo != kAbsent) + (c.smallOut != kAbsent) + (c.tinyOut != kAbsent));
    if (std::string(c.what).rfind("--dry-run", 0) == 0) {
      EXPECT_FALSE(fs::exists(out));
      EXPECT_NE(r.out.find("\"dry_run\": true"), std::string::npos);
    }
  }

  // Beside the source, keeping it means writing nothing.
  const auto r = RunCli({"--beside", "--skip-if-larger", (in / "small.jpg").string(), (in / "tiny.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tree(in).size(), 3u);
  EXPECT_NE(r.out.find("the JPEG is not smaller: source kept, nothing written"), std::string::npos) << r.out;
}

TEST_F(CliBatch, KeepDatesGivesOutputsTheSourcesTime) {
  const fs::path in = dir / "in";
  Bmp(in / "photo.bmp");
  test::WriteFile(in / "small.jpg", EncodeJpeg(test::PatternBitmap(64, 48, TPixelFormat::pf24bit, 9), 5));
  const auto then = fs::last_write_time(in / "photo.bmp") - std::chrono::hours(24 * 400);
  for (const char* name : {"photo.bmp", "small.jpg"}) fs::last_write_time(in / name, then);
  const struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"--out-dir", P("out"), "--skip-if-larger", in.string()}, "out/photo.jpg"},
      {{"--out-dir", P("out"), "--skip-if-larger", in.string()}, "out/small.jpg"},  // copied
      {{"-o", P("named.jpg"), (in / "photo.bmp").string()}, "named.jpg"},
      {{"--beside", (in / "photo.bmp").string()}, "in/photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (bool keep : {false, true}) {
      std::vector<std::string> args = c.args;
      if (keep) args.insert(args.begin(), "--keep-dates");
      const auto r = RunCli(args);
      ASSERT_EQ(r.status, 0) << r.err;
      if (keep)
        EXPECT_EQ(fs::last_write_time(dir / c.output), then);
      else
        EXPECT_NE(fs::last_write_time(dir / c.output), then);
      fs::remove_all(dir / "out");
      fs::remove(dir / "named.jpg");
      fs::remove(in / "photo.jpg");
    }
  }
}

// --- A batch killed at random moments ---------------------------------------

pid_t SpawnQuietly(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(KELPRIX_CLI_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KELPRIX_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A temporary name of the save machinery: ".NAME.PID.N.tmp".
bool IsTemporaryName(const std::string& name) { return name.size() > 5 && name[0] == '.' && name.ends_with(".tmp"); }

TEST_F(CliBatch, AKilledBatchLeavesWholeOutputsOnlyAndARerunFinishesIt) {
  // 48 pictures in three folders, large enough that a run takes a while.
  std::map<std::string, TBytes> expected;
  for (int i = 0; i < 48; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/p" + std::to_string(10 + i);
    expected[rel + ".jpg"] = Bmp(dir / "in" / (rel + ".bmp"), 160 + 8 * i, 120 + 6 * i, uint32_t(i));
  }
  const std::vector<std::string> args = {"-r", "-j", "2", "--skip-existing", "--out-dir", P("out"), P("in")};
  // How long a whole run takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunCli({"-r", "-j", "2", "--out-dir", P("timing"), P("in")}).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  fs::remove_all(dir / "timing");

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", a whole run " + std::to_string(whole.count()) + " us");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> moment(0, whole.count());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = SpawnQuietly(args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Every output is absent or whole; anything else is a temporary file,
    // hidden, of an output not written yet.
    for (const auto& [rel, bytes] : Tree(dir / "out")) {
      const fs::path p(rel);
      const std::string name = p.filename().string();
      if (IsTemporaryName(name)) {
        EXPECT_FALSE(fs::exists(dir / "out" / p.parent_path() / name.substr(1, name.find(".jpg.") + 3))) << rel;
        continue;
      }
      ASSERT_EQ(expected.count(rel), 1u) << rel;
      EXPECT_EQ(bytes, expected.at(rel)) << rel;
    }
  }
  // The rerun leaves what is there and writes the rest; nothing else remains.
  const size_t before =
      std::count_if(expected.begin(), expected.end(), [&](const auto& e) { return fs::exists(dir / "out" / e.first); });
  std::vector<std::string> rerun = args;
  rerun.insert(rerun.begin(), "--json");
  const auto r = RunCli(rerun);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Summary(r.out, "skipped"), std::to_string(before));
  EXPECT_EQ(Summary(r.out, "written"), std::to_string(expected.size() - before));
  EXPECT_EQ(Tree(dir / "out"), expected);
}

// --- The progress line ----------------------------------------------------------

// Runs the command line on a pseudo-terminal 60 columns wide; returns all it
// wrote there.
std::string RunOnTerminal(const std::vector<std::string>& args, int* status) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 60;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KELPRIX_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELPRIX_CLI_PATH, argv.data());
    _exit(127);
  }
  std::string text;
  if (pid < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    text.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

TEST_F(CliBatch, ProgressLineOnATerminalOnly) {
  for (int i = 0; i < 3; ++i) Bmp(dir / "in" / ("p" + std::to_string(i) + ".bmp"), 64, 48, uint32_t(i));
  int status = -1;
  const std::string shown = RunOnTerminal({"--out-dir", P("out"), P("in")}, &status);
  EXPECT_EQ(status, 0) << shown;
  // Drawn in place from the start, ended with the whole batch, and erased
  // before the lines of the results and the summary.
  EXPECT_NE(shown.find("\r0/3 files  0 B -> 0 B  --:-- left\x1b[K"), std::string::npos) << shown;
  EXPECT_TRUE(
      std::regex_search(shown, std::regex("\r3/3 files  [0-9.,]+ KB -> [0-9.,]+ KB  [0-9]+% saved  0:00 left\x1b\\[K")))
      << shown;
  EXPECT_NE(shown.find("\r\x1b[K3 files: 3 written"), std::string::npos) << shown;
  for (const char* line : {"p0.bmp: 64 x 48", "p1.bmp: 64 x 48", "p2.bmp: 64 x 48"})
    EXPECT_NE(shown.find(line), std::string::npos) << shown;

  // --quiet: nothing at all for a batch that went well.
  fs::remove_all(dir / "out");
  EXPECT_EQ(RunOnTerminal({"--quiet", "--out-dir", P("out"), P("in")}, &status), "");
  EXPECT_EQ(status, 0);
  // Not on a terminal: no progress line.
  const auto r = RunCli({P("in")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(CliBatch, UsageErrors) {
  Bmp(dir / "in" / "a.bmp");
  const std::string a = P("in/a.bmp");
  const std::vector<std::vector<std::string>> bad = {
      {"--out-dir", P("o"), "--beside", a},
      {"--out-dir", P("o"), "-o", P("x.jpg"), a},
      {"--skip-existing", a},
      {"--skip-existing", "--overwrite", "--beside", a},
      {"--keep-dates", a},
      {"--min-savings", "101", a},
      {"--min-savings", "-1", a},
      {"--min-savings", "5%", a},
      {"--skip-if-larger", "--width", "10", a},
      {"--sampling", "411", a},
      {"--sampling"},
      {"--out-dir", "", a},
      {"-o", P("x.jpg"), P("in")},  // a folder is no one file
      {"--raster", P("x.png"), P("in")},
  };
  for (const auto& args : bad) {
    const auto r = RunCli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("kelprix-cli: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
}

}  // namespace
}  // namespace kelprix
