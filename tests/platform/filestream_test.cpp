// Opening files for reading: only regular files are read, and anything else is
// refused at once with its kind named, before it is opened (a FIFO would wait
// for a writer forever).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "formats/registry.h"
#include "platform/exceptions.h"
#include "platform/graphic.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

std::string OpenError(const fs::path& path) {
  try {
    TFileStream stream(path, TFileStream::TMode::fmOpenRead);
  } catch (const EFOpenError& e) {
    return e.what();
  }
  return "opened";
}

std::string Expected(const fs::path& path, const char* why) {
  return std::string("Cannot open file \"") + path.string() + "\". " + why;
}

// A bound Unix socket at `path`, closed with the object.
class TSocketFile {
 public:
  explicit TSocketFile(const fs::path& path) : fFd(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fBound = fFd >= 0 && bind(fFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TSocketFile() {
    if (fFd >= 0) close(fFd);
  }
  bool Bound() const { return fBound; }

 private:
  int fFd;
  bool fBound = false;
};

TEST(FileStream, ReadsOnlyRegularFiles) {
  test::TTempDir dir;
  const fs::path fifo = dir / "p.png", folder = dir / "d.png", zero = dir / "z.png", sock = dir / "s.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer on the FIFO, so that a faulty open would return instead of
  // hanging the test.
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  fs::create_directory(folder);
  fs::create_symlink("/dev/zero", zero);
  TSocketFile socketFile(sock);
  ASSERT_TRUE(socketFile.Bound());

  const struct {
    fs::path path;
    const char* why;
  } cases[] = {
      {fifo, msg::kIsFifo},
      {folder, msg::kIsFolder},
      {zero, msg::kIsCharacterDevice},
      {"/dev/null", msg::kIsCharacterDevice},
      {sock, msg::kIsSocket},
      {dir / "missing.png", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenError(c.path), Expected(c.path, c.why));
  }
  close(writer);

  // Every load by name goes through the same door: the registry's too.
  register_all_formats();
  TPicture picture;
  try {
    LoadPictureFile(picture, zero);
    ADD_FAILURE() << "loaded /dev/zero";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.what(), Expected(zero, msg::kIsCharacterDevice));
  }
}

TEST(FileStream, SymlinksToRegularFilesAreRead) {
  test::TTempDir dir;
  test::WriteFile(dir / "real.bin", {1, 2, 3});
  fs::create_symlink(dir / "real.bin", dir / "link.bin");
  EXPECT_EQ(ReadWholeFile(dir / "link.bin"), (std::vector<uint8_t>{1, 2, 3}));
}

// A device that is always full: the failure names the file and the system's
// reason, whether the write or the flush meets it.
TEST(FileStream, AFullDeviceNamesTheFileAndTheReason) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not there to write to";
  const std::string expected = Format(msg::kFileWriteError, "/dev/full", std::strerror(ENOSPC));
  for (size_t bytes : {size_t(10), size_t(1) << 20}) {
    SCOPED_TRACE(bytes);
    TFileStream out("/dev/full", TFileStream::TMode::fmCreate);
    const std::vector<uint8_t> data(bytes, 7);
    try {
      out.WriteBuffer(data.data(), data.size());
      out.Flush(false);
      ADD_FAILURE() << "no error";
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(FileStream, CreateNewNeverWritesIntoWhatExists) {
  test::TTempDir dir;
  test::WriteFile(dir / "victim", {'k', 'e', 'e', 'p'});
  fs::create_symlink(dir / "victim", dir / "link");
  for (const char* name : {"victim", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TFileStream(dir / name, TFileStream::TMode::fmCreateNew), EFCreateError);
  }
  EXPECT_EQ(test::ReadFile(dir / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  TFileStream fresh(dir / "new", TFileStream::TMode::fmCreateNew);
  fresh.WriteBuffer("x", 1);
}

}  // namespace
}  // namespace kelprix
