// kelprix-cli at the edges of the file system: outputs that would replace an
// input, inputs that are no files, messages with line breaks, and what a
// killed save leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "png/png_test_util.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using pngtest::Chunk;
using pngtest::Concat;
using pngtest::Ihdr;
using pngtest::Signature;
using test::RunCli;
using TBytes = std::vector<uint8_t>;

// Everything in a folder: each name with its bytes, or the target of a symlink.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const TBytes bytes = e.is_symlink() ? TBytes() : test::ReadFile(e.path());
    files[e.path().filename().string()] =
        e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : std::string(bytes.begin(), bytes.end());
  }
  return files;
}

class CliFiles : public ::testing::Test {
 protected:
  test::TTempDir dir;
};

TEST_F(CliFiles, NoOutputReplacesAnInputWithoutOverwrite) {
  struct {
    const char* what;
    const char* option;
    const char* target;
    const char* input;
    const char* message;
  } cases[] = {
      {"by name", "-o", "photo.bmp", "photo.bmp", msg::kOutputIsInput},
      {"a JPEG by name", "-o", "photo.jpg", "photo.jpg", msg::kOutputIsInput},
      {"through a symlink", "-o", "link.jpg", "photo.bmp", msg::kOutputIsInput},
      {"through a hard link", "-o", "hard.jpg", "photo.bmp", msg::kOutputIsInput},
      {"the working raster", "--raster", "raster.png", "raster.png", msg::kOutputIsInput},
      {"JPEG data into a file named otherwise", "-o", "notes.bmp", "photo.bmp", msg::kOutputNotJpegName},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / std::to_string(n++);
    fs::create_directory(folder);
    const fs::path photo = folder / "photo.bmp";
    test::PatternBitmap(40, 30).SaveToFile(photo);
    ASSERT_EQ(RunCli({"-o", (folder / "photo.jpg").string(), photo.string()}).status, 0);
    ASSERT_EQ(RunCli({"--raster", (folder / "raster.png").string(), photo.string()}).status, 0);
    fs::create_symlink(photo, folder / "link.jpg");
    fs::create_hard_link(photo, folder / "hard.jpg");
    test::WriteFile(folder / "notes.bmp", {'k', 'e', 'e', 'p'});
    const auto before = Snapshot(folder);
    const fs::path target = folder / c.target, input = folder / c.input;

    auto r = RunCli({c.option, target.string(), input.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelprix-cli: " + input.string() + ": " + Format(c.message, target.string().c_str()) + "\n");
    EXPECT_EQ(Snapshot(folder), before);

    r = RunCli({c.option, target.string(), "--overwrite", input.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(target.string()), std::string::npos) << r.out;
    if (std::string(c.option) == "-o") {
      EXPECT_EQ(test::ReadFile(target), test::ReadFile(folder / "photo.jpg"));
    }
  }
}

TEST_F(CliFiles, OutputsThatReplaceNoInputAreWritten) {
  const fs::path photo = dir / "photo.bmp";
  test::PatternBitmap(40, 30).SaveToFile(photo);
  const TBytes jpeg = EncodeJpeg(test::PatternBitmap(40, 30), 50);
  test::WriteFile(dir / "old.JPEG", {'o', 'l', 'd'});
  // A new file takes JPEG data whatever its name, as the save dialog's does;
  // an existing JPEG is replaced.
  for (const char* name : {"new.bmp", "old.JPEG"}) {
    SCOPED_TRACE(name);
    const auto r = RunCli({"-o", (dir / name).string(), photo.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(dir / name), jpeg);
  }
  // Beside a JPEG source the numbered name is taken; with --overwrite the
  // source itself is replaced, as the window's "Allow overwrite" does.
  const fs::path source = dir / "shot.jpg";
  test::WriteFile(source, jpeg);
  auto r = RunCli({"-q", "10", "--beside", source.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "shot[1].jpg"));
  EXPECT_EQ(test::ReadFile(source), jpeg);
  r = RunCli({"-q", "10", "--beside", "--overwrite", source.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadFile(source), test::ReadFile(dir / "shot[1].jpg"));
}

TEST_F(CliFiles, InputsThatAreNoPicturesFailAtOnce) {
  const std::string timeout = test::FindProgram("timeout");
  if (timeout.empty()) GTEST_SKIP() << "timeout (coreutils) not found";
  const fs::path fifo = dir / "p.png", zero = dir / "z.png", bomb = dir / "bomb.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  // 69 bytes whose header claims 16000 x 16000 pixels.
  test::WriteFile(bomb, Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IDAT", pngtest::Deflate(TBytes(200, 0))),
                                Chunk("IEND", {})}));
  const auto opened = [](const fs::path& p, const char* why) {
    return std::string("Cannot open file \"") + p.string() + "\". " + why;
  };
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {fifo, opened(fifo, msg::kIsFifo)},
      {zero, opened(zero, msg::kIsCharacterDevice)},
      {bomb, msg::kPngUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A hang would end with timeout's status 124.
    const auto r = test::RunProcess(timeout, {"20", KELPRIX_CLI_PATH, c.path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelprix-cli: " + c.path.string() + ": " + c.message + "\n");
  }
}

TEST_F(CliFiles, EveryMessageTakesOneLine) {
  TBytes badZlib = pngtest::Deflate(TBytes(14, 0));
  badZlib[2] ^= 0xFF;
  const fs::path zlib = dir / "zlib.png", order = dir / "order.png";
  test::WriteFile(zlib, Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IDAT", badZlib), Chunk("IEND", {})}));
  test::WriteFile(order, Concat({Signature(), Chunk("gAMA", {0, 1, 0x86, 0xA0}), Ihdr(2, 2, 8, 2)}));
  const struct {
    fs::path file;
    const char* line;
  } cases[] = {
      {zlib,
       "Could not decompress the image because it contains invalid compressed data. Description: data error (-3)"},
      {order,
       "This \"Portable Network Graphics\" image is not supported or it might be invalid. (IHDR chunk is not the "
       "first)"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"--quality=50", "--json", "--window"}) {
      SCOPED_TRACE(c.file.string() + " " + mode);
      const auto r = RunCli({mode, c.file.string()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kelprix-cli: " + c.file.string() + ": " + c.line + "\n");
    }
  }
  // The JSON record keeps the text exactly, its line break escaped.
  EXPECT_NE(RunCli({"--json", zlib.string()}).out.find("compressed data.\\r\\n Description: data error (-3)"),
            std::string::npos);
}

// A save killed between writing its temporary file and renaming it leaves
// that file behind; the next save of the same name into the folder removes it.
TEST_F(CliFiles, ASaveRemovesWhatAKilledSaveLeft) {
  const fs::path photo = dir / "photo.bmp";
  test::PatternBitmap(40, 30).SaveToFile(photo);
  const std::string prefix = (dir / ".photo.jpg.").string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the child writes its temporary file
    // as a save does, says so, and waits to be killed.
    char name[4096];
    const int length = snprintf(name, sizeof name, "%s%d.0.tmp", prefix.c_str(), static_cast<int>(getpid()));
    const int fd = length > 0 ? open(name, O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
    if (fd >= 0) (void)!write(fd, "half", 4);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string leftover = ".photo.jpg." + std::to_string(pid) + ".0.tmp";
  ASSERT_TRUE(fs::exists(dir / leftover));

  const auto r = RunCli({"--beside", photo.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"photo.bmp", "photo.jpg"}));
}

}  // namespace
}  // namespace kelprix
