// Saving through a temporary file beside the target: what a killed save left
// behind is cleared by the next save of that name, and nothing that is not
// ours is ever written into, removed or replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/savefile.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// The id of a process that existed and was killed: a save that died between
// writing its temporary file and renaming it.
// A child process that waits until it is killed.
pid_t WaitingProcess() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t KilledProcess() {
  const pid_t pid = WaitingProcess();
  Kill(pid);
  return pid;
}

std::string Temporary(const std::string& target, long pid, int n = 0) {
  return "." + target + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(SaveFile, TemporaryFilesOfDeadWritersAreRemovedBySavingTheirTarget) {
  test::TTempDir dir;
  const pid_t dead = KilledProcess(), running = WaitingProcess();
  const std::string stale1 = Temporary("photo.jpg", dead), stale2 = Temporary("photo.jpg", dead, 7);
  // Kept: a writer that still runs, another target's file, names
  // that only look like ours, and a symlink (no file of ours is one).
  const std::string live = Temporary("photo.jpg", running), other = Temporary("other.jpg", dead);
  const std::string notOurs[] = {".photo.jpg." + std::to_string(dead) + ".tmp",
                                 "photo.jpg." + std::to_string(dead) + ".0.tmp",
                                 ".photo.jpg.x" + std::to_string(dead) + ".0.tmp"};
  for (const std::string& name : {stale1, stale2, live, other}) test::WriteFile(dir / name, {'o', 'l', 'd'});
  for (const std::string& name : notOurs) test::WriteFile(dir / name, {'o', 'l', 'd'});
  const std::string link = Temporary("photo.jpg", dead, 8);
  fs::create_symlink(dir / live, dir / link);

  SaveBytesAtomically(dir / "photo.jpg", TBytes{'n', 'e', 'w'});
  Kill(running);

  std::set<std::string> expected = {"photo.jpg", live, other, link};
  expected.insert(std::begin(notOurs), std::end(notOurs));
  EXPECT_EQ(Names(dir.Path()), expected);
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), (TBytes{'n', 'e', 'w'}));
  EXPECT_EQ(test::ReadFile(dir / live), (TBytes{'o', 'l', 'd'}));
}

// Whatever sits at the name of the next temporary file is left alone: a
// symlink there must not lead our bytes into the file it points at.
TEST(SaveFile, NeverWritesThroughAnExistingTemporaryName) {
  test::TTempDir dir;
  test::WriteFile(dir / "victim", {'k', 'e', 'e', 'p'});
  // Learn this process's next temporary name by looking from inside a save.
  std::string seen;
  SaveFileAtomically(dir / "t.jpg", [&](TStream& out) {
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename().string().rfind(".t.jpg.", 0) == 0) seen = e.path().filename().string();
    out.WriteBuffer("1", 1);
  });
  const std::string prefix = ".t.jpg." + std::to_string(getpid()) + ".";
  ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  const int counter = std::stoi(seen.substr(prefix.size()));
  for (int n = counter + 1; n <= counter + 3; ++n)
    fs::create_symlink(dir / "victim", dir / Temporary("t.jpg", getpid(), n));

  SaveBytesAtomically(dir / "t.jpg", TBytes{'n', 'e', 'w'});
  EXPECT_EQ(test::ReadFile(dir / "t.jpg"), (TBytes{'n', 'e', 'w'}));
  EXPECT_EQ(test::ReadFile(dir / "victim"), (TBytes{'k', 'e', 'e', 'p'}));
  for (int n = counter + 1; n <= counter + 3; ++n) EXPECT_TRUE(fs::is_symlink(dir / Temporary("t.jpg", getpid(), n)));
}

TEST(SaveFile, TargetsThatAreNoFilesAreRefusedUntouched) {
  test::TTempDir dir;
  fs::create_directory(dir / "empty.jpg");
  ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"empty.jpg", msg::kIsFolder}, {"pipe.jpg", msg::kIsFifo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SaveBytesAtomically(dir / c.name, TBytes{1});
      ADD_FAILURE() << "saved";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.what(), "Cannot create file \"" + (dir / c.name).string() + "\". " + c.why);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "empty.jpg"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.jpg"));
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"empty.jpg", "pipe.jpg"}));
}

// Told not to replace, a save leaves an existing file as it is, and of
// writers racing for one name exactly one wins: the rename itself refuses,
// so no check can be overtaken.
TEST(SaveFile, WithoutReplaceNothingThatExistsIsReplaced) {
  test::TTempDir dir;
  const fs::path target = dir / "photo.jpg";
  test::WriteFile(target, {'o', 'l', 'd'});
  TSaveOptions keep;
  keep.replace = false;
  try {
    SaveBytesAtomically(target, TBytes{'n', 'e', 'w'}, keep);
    FAIL() << "replaced";
  } catch (const EFileExists& e) {
    EXPECT_EQ(std::string(e.what()), Format(msg::kFileCreateError, target.c_str(), msg::kFileExistsAlready));
  }
  EXPECT_EQ(test::ReadFile(target), (TBytes{'o', 'l', 'd'}));
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"photo.jpg"});

  for (int round = 0; round < 20; ++round) {
    const fs::path race = dir / ("race" + std::to_string(round) + ".jpg");
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> writers;
    for (uint8_t w = 0; w < 6; ++w)
      writers.emplace_back([&, w] {
        try {
          SaveBytesAtomically(race, TBytes(4000, w), keep);
          won.fetch_add(1);
        } catch (const EFileExists&) {
          lost.fetch_add(1);
        }
      });
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 5);
    const TBytes bytes = test::ReadFile(race);
    ASSERT_EQ(bytes.size(), 4000u);
    EXPECT_EQ(bytes, TBytes(4000, bytes[0]));
  }
  EXPECT_EQ(Names(dir.Path()).size(), 21u);  // no temporary file is left
}

TEST(SaveFile, TheFileComesWithTheModificationTimeAsked) {
  test::TTempDir dir;
  TSaveOptions dated;
  dated.modified = fs::file_time_type::clock::now() - std::chrono::hours(24 * 1000);
  SaveBytesAtomically(dir / "a.jpg", TBytes{1, 2, 3}, dated);
  EXPECT_EQ(fs::last_write_time(dir / "a.jpg"), *dated.modified);
  EXPECT_EQ(test::ReadFile(dir / "a.jpg"), (TBytes{1, 2, 3}));
}

}  // namespace
}  // namespace kelprix
