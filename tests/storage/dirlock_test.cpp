/*
 * Drives acquire() on real temporary directories and checks both outcomes: a lock object that
 * holds the directory until it is destroyed, with the holder's pid line in .quintaros-lock, or an
 * error whose kind and message are compared. Busy means that somebody else holds the directory; Io
 * covers a lock file that is refused and a directory that cannot be made. The tests go from one
 * holder to two in the same process, then to a forked child, then to odd entries planted at the
 * lock file's name.
 */
#include "storage/dirlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage::dirlock {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The whole expected contents of the lock file, so comparing with it also shows that nothing older
// is left behind the line.
std::string pid_line() { return fmt::format("pid {}\n", ::getpid()); }

std::string busy_text(const std::string& dir) {
  return "another QUINTAROSCOIN process is already using " + dir +
         ".\nTwo of them writing the same chain file will corrupt it.\nQuit the running one first \u2014 on Windows "
         "it may still be in the system tray, so use Quit there rather than the window's X.";
}

class DirLockTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
};

TEST_F(DirLockTest, CreatesMissingParentsAndWritesThePidLine) {
  const fs::path dir = tmp.path() / "a" / "b" / "data";
  auto lock = acquire(dir);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(lock->path(), dir / ".quintaros-lock");
  EXPECT_EQ(read_file(dir / ".quintaros-lock"), pid_line());
}

TEST_F(DirLockTest, StaleLockFileIsTakenAndTruncated) {
  // Longer than a new pid line, so a write without truncation would leave a visible tail. The
  // file's presence alone must not count as a holder.
  write_file(tmp.path() / ".quintaros-lock", "pid 4000000000 left by a much older holder\nand a second line\n");
  auto lock = acquire(tmp.path());
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(read_file(tmp.path() / ".quintaros-lock"), pid_line());
}

TEST_F(DirLockTest, SecondAcquisitionIsBusyUntilTheFirstIsDropped) {
  // The path is reported as given: not made absolute, not the lock file.
  const fs::path dir = tmp.path() / "." / "data";
  // The optional lets the lock outlive the block below and be destroyed at a chosen point by
  // reset().
  std::optional<DirLock> first;
  {
    auto lock = acquire(dir);
    ASSERT_TRUE(lock);
    first.emplace(std::move(*lock));
  }
  // The second attempt comes from the same process, so the lock must conflict per acquisition. One
  // owned by the process as a whole, such as a POSIX fcntl record lock, would be granted here.
  auto second = acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockError::Kind::Busy);
  EXPECT_EQ(second.error().to_string(), busy_text(dir.string()));

  // Moving the lock keeps it held.
  DirLock moved = std::move(*first);
  // Destroys the moved-from lock, which must release nothing: the directory is now held through
  // moved.
  first.reset();
  EXPECT_FALSE(acquire(dir));
  { [[maybe_unused]] DirLock gone = std::move(moved); }
  EXPECT_TRUE(acquire(dir));
}

TEST_F(DirLockTest, AnotherProcessIsRefusedWhileTheLockLives) {
  auto lock = acquire(tmp.path());
  ASSERT_TRUE(lock);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers by exit status, since a failed EXPECT would be recorded only in its own copy
  // of memory. _exit runs no destructors, so the child's copies of lock and tmp are not torn down
  // while the parent still uses them.
  if (child == 0) {
    auto other = acquire(tmp.path());
    ::_exit(!other && other.error().kind == LockError::Kind::Busy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this check comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's failed attempt leaves the holder's line alone.
  EXPECT_EQ(read_file(tmp.path() / ".quintaros-lock"), pid_line());
}

TEST_F(DirLockTest, RefusesLockFilesThatAreNotOneRegularFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    std::string expected;  // after "could not open the data directory lock: "; empty: the refusal text
    std::function<void(const fs::path& outside)> check_untouched;
  };
  // Opening through the first link could truncate its target, and through the dangling one could
  // create "never". A hard link is itself a regular file, so only its link count gives it away.
  const std::vector<Case> cases = {
      {"symlink to a regular file",
       [](const fs::path& dir, const fs::path& outside) {
         write_file(outside / "target", "precious");
         fs::create_symlink(outside / "target", dir / ".quintaros-lock");
       },
       "", [](const fs::path& outside) { EXPECT_EQ(read_file(outside / "target"), "precious"); }},
      {"dangling symlink",
       [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside / "never", dir / ".quintaros-lock");
       },
       "", [](const fs::path& outside) { EXPECT_FALSE(fs::exists(outside / "never")); }},
      {"hard link",
       [](const fs::path& dir, const fs::path& outside) {
         write_file(outside / "linked", "do not truncate");
         fs::create_hard_link(outside / "linked", dir / ".quintaros-lock");
       },
       "", [](const fs::path& outside) { EXPECT_EQ(read_file(outside / "linked"), "do not truncate"); }},
      {"named pipe",
       [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::mkfifo((dir / ".quintaros-lock").c_str(), 0600), 0); },
       "", [](const fs::path&) {}},
      {"directory", [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / ".quintaros-lock"); },
       "Is a directory", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TempDir outside;
    c.plant(dir.path(), outside.path());
    auto lock = acquire(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    // The refusal names a path inside this case's own temporary directory, so its text cannot be
    // written in the table.
    const std::string detail =
        c.expected.empty() ? (dir.path() / ".quintaros-lock").string() +
                                 " is a symlink, hard link or non-regular lock; refusing to write it"
                           : c.expected;
    EXPECT_EQ(lock.error().to_string(), "could not open the data directory lock: " + detail);
    c.check_untouched(outside.path());
  }
}

TEST_F(DirLockTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  // A regular file where a parent directory is needed makes the creation fail with ENOTDIR.
  write_file(tmp.path() / "file", "");
  auto lock = acquire(tmp.path() / "file" / "data");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
  EXPECT_EQ(lock.error().to_string(), "could not open the data directory lock: " +
                                          (tmp.path() / "file" / "data").string() +
                                          " cannot be created: Not a directory; choose another --datadir, or create "
                                          "the directory first");
}

}  // namespace
}  // namespace quintaros::storage::dirlock
