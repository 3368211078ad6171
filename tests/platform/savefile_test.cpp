// Saving through a temporary file beside the target: what a killed save left
// behind is cleared by the next save of that name, and nothing that is not
// ours is ever written into, removed or replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// A name up to the folder's limit saves: the temporary name beside it lends
// only as much of the target's name as leaves room for its own additions,
// and a later save of that name still finds the temporary files of dead
// writers by it.
TEST(SaveFile, NamesUpToTheFoldersLimitSave) {
  test::TTempDir dir;
  const long limit = pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 40);
  std::string twoByte;
  while (twoByte.size() + 2 + 4 <= size_t(limit)) twoByte += "\xC3\xA9";  // U+00E9
  const std::string names[] = {std::string(200, 'a') + ".jpg", std::string(243 - 4, 'b') + ".jpg",
                               std::string(size_t(limit) - 4, 'c') + ".jpg", twoByte + ".jpg"};
  const pid_t dead = KilledProcess();
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    std::string temporary;
    for (bool replace : {false, true}) {
      TSaveOptions options;
      options.replace = replace;
      ASSERT_NO_THROW(SaveFileAtomically(
          dir / name,
          [&](TStream& out) {
            for (const auto& e : fs::directory_iterator(dir.Path()))
              if (const std::string n = e.path().filename().string();
                  n.ends_with(".tmp") && n.find("." + std::to_string(getpid()) + ".") != std::string::npos)
                temporary = n;
            out.WriteBuffer(replace ? "2" : "1", 1);
          },
          options));
      EXPECT_EQ(test::ReadFile(dir / name), (TBytes{uint8_t(replace ? '2' : '1')}));
    }
    // ".PREFIX.PID.N.tmp", PREFIX the start of the name (whole characters).
    ASSERT_LE(temporary.size(), size_t(limit));
    const std::string tail = "." + std::to_string(getpid()) + ".";
    const size_t at = temporary.rfind(tail);
    ASSERT_NE(at, std::string::npos) << temporary;
    const std::string borrowed = temporary.substr(1, at - 1);
    EXPECT_EQ(name.rfind(borrowed, 0), 0u) << temporary;
    EXPECT_NE((static_cast<unsigned char>(name[borrowed.size()]) & 0xC0), 0x80) << "a character was split";
    // A dead writer's file of the same name goes with the next save.
    const std::string stale = "." + borrowed + "." + std::to_string(dead) + ".0.tmp";
    test::WriteFile(dir / stale, {'o', 'l', 'd'});
  }
  // The folder is read for stale files once per process, at its first save:
  // a fresh folder shows the removal.
  test::TTempDir fresh;
  for (const auto& e : fs::directory_iterator(dir.Path())) fs::copy(e.path(), fresh / e.path().filename());
  for (const std::string& name : names) SaveBytesAtomically(fresh / name, TBytes{'3'});
  EXPECT_EQ(Names(fresh.Path()), std::set<std::string>(std::begin(names), std::end(names)));
}

// A write that fails on the way (here a file size limit, as a full disk
// would): the error names the target, not the temporary file, with the
// system's reason; nothing is left behind and an existing target stays.
TEST(SaveFile, AFailedWriteNamesTheTargetAndTheReason) {
  test::TTempDir dir;
  test::WriteFile(dir / "photo.jpg", {'o', 'l', 'd'});
  const fs::path target = dir / "photo.jpg";
  const std::string expected = Format(msg::kFileWriteError, target.string().c_str(), std::strerror(EFBIG));
  // In a child process: the limit and the ignored signal stay there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      SaveBytesAtomically(target, TBytes(1 << 20, 7));
    } catch (const EWriteError& e) {
      if (std::string(e.what()) == expected) _exit(0);
      std::fprintf(stderr, "got: %s\n", e.what());
      _exit(2);
    } catch (...) {
      _exit(3);
    }
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another text, 3: another error, 4: no error; expected " << expected;
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"photo.jpg"});
  EXPECT_EQ(test::ReadFile(target), (TBytes{'o', 'l', 'd'}));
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
