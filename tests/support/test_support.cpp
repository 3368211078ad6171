/*
 * Shared helpers for the test suites: locating the sample corpus and fixtures, decoding files
 * through the format registry, comparing renderings with PNG references, making deterministic
 * bitmaps and temporary directories, and running external programs. CorpusDir underlies
 * ReadManifest, CorpusFiles and ExpectedRendering; the first two return nothing when the corpus is
 * absent, so tests can skip instead of failing. CheckOutcomes runs LoadAndDraw on each corpus file
 * and holds it to a table of expected results keyed by CorpusRel. ReadPngOracle and ToRgb produce
 * the packed RGB layout that Compare works on.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "formats/registry.h"
#include "platform/exceptions.h"
#include "registration/register_all.h"

extern char** environ;

namespace kelprix::test {

namespace fs = std::filesystem;

fs::path CorpusDir() {
  fs::path dir;
  // A non-empty KELPRIX_CORPUS wins; an empty one is treated as unset and falls back to the source
  // tree.
  if (const char* env = std::getenv("KELPRIX_CORPUS"); env && *env)
    dir = env;
  else
    dir = fs::path(KELPRIX_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::error_code ec;
  // A missing directory gives an empty path, which callers test to skip; canonical resolves the
  // '..' so the returned path has none.
  if (!fs::is_directory(dir, ec)) return {};
  return fs::canonical(dir);
}

// Same lookup as CorpusDir, with KELPRIX_FIXTURES and the fixtures folder.
fs::path FixturesDir() {
  fs::path dir;
  if (const char* env = std::getenv("KELPRIX_FIXTURES"); env && *env)
    dir = env;
  else
    dir = fs::path(KELPRIX_SOURCE_DIR) / ".." / "shared" / "fixtures";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return fs::canonical(dir);
}

std::vector<TManifestRow> ReadManifest() {
  std::vector<TManifestRow> rows;
  const fs::path dir = CorpusDir();
  if (dir.empty()) return rows;
  std::ifstream in(dir / "manifest.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // Lines with fewer than nine tab-separated columns are skipped; of the rest only columns 0, 1,
    // 4 and 8 are kept, in that order.
    if (cols.size() < 9) continue;
    rows.push_back({cols[0], cols[1], cols[4], cols[8]});
  }
  return rows;
}

std::vector<fs::path> CorpusFiles(const std::string& sub, const std::vector<std::string>& exts) {
  std::vector<fs::path> files;
  const fs::path dir = CorpusDir();
  if (dir.empty()) return files;
  for (const std::string& ext : exts) {
    const fs::path folder = dir / sub / ext;
    std::error_code ec;
    // Each extension names its own subfolder, e.g. sub "valid" with ext "png" lists valid/png
    // under the corpus; missing folders are skipped.
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Sorted so test order and failure output do not depend on directory order.
  std::sort(files.begin(), files.end());
  return files;
}

TBitmap LoadAndDraw(const fs::path& path) {
  // Formats are registered here, before loading, so callers need no setup of their own.
  register_all_formats();
  TPicture picture;
  LoadPictureFile(picture, path);
  TBitmap raster;
  // The bitmap takes the picture's size and the graphic is drawn at its origin, so the result is
  // the whole picture as rendered.
  raster.SetSize(picture.Width(), picture.Height());
  TCanvas(raster).Draw(0, 0, *picture.Graphic());
  return raster;
}

fs::path ExpectedRendering(const fs::path& file) {
  // Example: a file png/a.png in the corpus maps to expected/png/a.png.png: the folder above the
  // file, then the full file name plus ".png".
  return CorpusDir() / "expected" / file.parent_path().filename() / (file.filename().string() + ".png");
}

std::string CorpusRel(const fs::path& file) {
  // Example: a path ending in png/a.png becomes "png/a.png", the key CheckOutcomes looks up.
  return file.parent_path().filename().string() + "/" + file.filename().string();
}

void CheckOutcomes(const std::vector<fs::path>& files, const std::map<std::string, const char*>& outcome) {
  for (const fs::path& f : files) {
    const std::string rel = CorpusRel(f);
    SCOPED_TRACE(rel);
    const auto it = outcome.find(rel);
    // A null outcome means the file must decode; otherwise it is the exact exception message
    // expected. The ASSERT ends the whole check at the first file missing from the table.
    ASSERT_NE(it, outcome.end()) << "new file: add its outcome to the table";
    try {
      const TBitmap raster = LoadAndDraw(f);
      EXPECT_EQ(it->second, nullptr) << "decoded, expected: " << it->second;
      EXPECT_GT(raster.Width(), 0);
    } catch (const Exception& e) {
      // Only the project's Exception type counts as an expected failure; any other exception
      // passes on to the test.
      ASSERT_NE(it->second, nullptr) << "failed: " << e.what();
      EXPECT_STREQ(e.what(), it->second);
    }
  }
}

TRgbImage ReadPngOracle(const fs::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("libpng cannot read " + path.string() + ": " + image.message);
  // Read as 8-bit RGB: any alpha is composited onto the white background given below, and a row
  // stride of 0 means packed rows.
  image.format = PNG_FORMAT_RGB;
  TRgbImage out;
  out.width = static_cast<int32_t>(image.width);
  out.height = static_cast<int32_t>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr))
    throw std::runtime_error("libpng failed on " + path.string() + ": " + image.message);
  return out;
}

TRgbImage ToRgb(const TBitmap& raster) {
  TRgbImage out;
  out.width = raster.Width();
  out.height = raster.Height();
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int32_t y = 0; y < out.height; ++y) {
    uint8_t* row = &out.rgb[static_cast<size_t>(y) * out.width * 3];
    raster.RowToBGR(y, 0, out.width, row);
    // RowToBGR yields blue first; swapping bytes 0 and 2 of each pixel gives RGB.
    for (int32_t x = 0; x < out.width; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
  }
  return out;
}

TDiff Compare(const TRgbImage& a, const TRgbImage& b, int threshold) {
  TDiff d;
  d.sameSize = a.width == b.width && a.height == b.height;
  // Different sizes, or empty images, return before any difference is computed, with sameSize
  // telling the two cases apart.
  if (!d.sameSize || a.rgb.empty()) return d;
  uint64_t sum = 0, over = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    // Counted per channel byte, not per pixel: one pixel off by (3, 0, 0) with threshold 2 adds 1
    // to over and 3 to sum across three bytes, a mean of 1.
    const int diff = std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    d.maxDiff = std::max(d.maxDiff, diff);
    sum += static_cast<uint64_t>(diff);
    if (diff > threshold) ++over;
  }
  d.meanDiff = static_cast<double>(sum) / static_cast<double>(a.rgb.size());
  d.fractionOver = static_cast<double>(over) / static_cast<double>(a.rgb.size());
  return d;
}

TBitmap PatternBitmap(int32_t width, int32_t height, TPixelFormat format, uint32_t seed) {
  TBitmap b;
  b.SetPixelFormat(format);
  b.SetSize(width, height);
  // A fixed seed makes the same bitmap on every run.
  std::mt19937 rng(seed);
  // Only the bytes holding pixels are written: width 10 at 1 bit per pixel gives (10 + 7) / 8 = 2
  // bytes; any row padding is left as SetSize made it.
  const size_t used = (static_cast<size_t>(width) * PixelFormatBits(format) + 7) / 8;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (size_t i = 0; i < used; ++i) {
      // Smooth gradients with some noise: realistic for an encoder, and the
      // noise keeps every byte value in play.
      const auto v = static_cast<int>((i * 7 + static_cast<size_t>(y) * 3) % 256) + static_cast<int>(rng() % 32) - 16;
      // Example: i = 10, y = 2 gives base 76, shifted by noise from -16 to 15; the clamp only acts
      // near 0 and 255.
      row[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return b;
}

TTempDir::TTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelprix-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the buffer, so the created name is read back from pattern.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Errors are ignored, so the destructor never throws.
  fs::remove_all(fPath, ec);
}

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write ends become stdout and stderr and the read ends are closed.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends at once; otherwise its reads would never reach end of file
  // after the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  TProcessResult result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Both pipes are polled together so a child that fills one pipe while the parent waits on the
  // other cannot stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error closes that pipe; the loop ends when both are
      // closed, or at once if poll fails.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g. 137 for
  // signal 9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TProcessResult RunCli(const std::vector<std::string>& args) { return RunProcess(KELPRIX_CLI_PATH, args); }

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream ss(path);
  std::string dir;
  // PATH is split on ':' and the first entry holding an executable of that name wins; no match, or
  // no PATH, gives an empty string.
  while (std::getline(ss, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so this catches both a file that could not be opened and a failed
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelprix::test

// LeakSanitizer, in the sanitizer builds: fontconfig keeps caches until the
// process ends (tests/lsan.supp says the same for the fuzz targets).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
