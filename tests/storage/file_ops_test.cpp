#include "storage/file_ops.h"

#include <sys/stat.h>

#include <gtest/gtest.h>


#include "storage/fault_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using testing::FaultEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(AtomicReplace, SyncsTheTemporaryBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir;
  FaultEnv env;
  const auto target = dir.path() / "chain-meta.json";
  write_file(target, "old");
  ASSERT_TRUE(atomic_replace(env, target, types::as_bytes("new"), Durability::Synced));
  EXPECT_EQ(env.log, (std::vector<std::string>{"open-truncate chain-meta.json.tmp", "append chain-meta.json.tmp",
                                               "sync chain-meta.json.tmp", "close chain-meta.json.tmp",
                                               "rename chain-meta.json.tmp chain-meta.json", "sync-dir"}));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
}

TEST(AtomicReplace, RenamedOnlyNeverSyncs) {
  TempDir dir;
  FaultEnv env;
  const auto target = dir.path() / "headers.jsonl";
  ASSERT_TRUE(atomic_replace(env, target, types::as_bytes("x"), Durability::Renamed));
  EXPECT_TRUE(env.matching("sync").empty());
  EXPECT_EQ(read_file(target), "x");
}

// Whatever step fails, the target is the old file or (only once the rename is done) the
// new one, and no temporary is left behind.
TEST(AtomicReplace, AFailureAtAnyStepLeavesOldOrNewAndNoTemporary) {
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    FaultEnv env;
    env.fail_at = step;
    const auto target = dir.path() / "chain-meta.json";
    write_file(target, "old");
    auto r = atomic_replace(env, target, types::as_bytes("new"), Durability::Synced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::io_error);
    EXPECT_EQ(read_file(target), step == 6 ? "new" : "old");
    EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
  }
}

// A writer that stops, or any step that fails, reports the step so the caller can name
// the temporary, the target or the folder; the target keeps its old bytes until the rename.
TEST(AtomicReplace, AWriterOrStepFailureNamesItsStep) {
  struct Case {
    std::string name;
    int fail_at;            // FaultEnv call to fail; 0 for the writer's own refusal
    ReplaceStep step;
    const char* target_after;
  };
  // Calls: open, append, append, sync, close, rename, sync-dir.
  const std::vector<Case> cases = {
      {"open", 1, ReplaceStep::Open, "old"},     {"append", 3, ReplaceStep::Write, "old"},
      {"writer", 0, ReplaceStep::Write, "old"},  {"sync", 4, ReplaceStep::Sync, "old"},
      {"close", 5, ReplaceStep::Close, "old"},   {"rename", 6, ReplaceStep::Rename, "old"},
      {"sync-dir", 7, ReplaceStep::SyncDir, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultEnv env;
    env.fail_at = c.fail_at;
    const auto target = dir.path() / "blocks.bin";
    write_file(target, "old");
    auto r = atomic_replace(env, target, [&](WritableFile& out) -> IoResult<void> {
      if (auto a = out.append(types::as_bytes("a")); !a) return a;
      if (c.fail_at == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      return out.append(types::as_bytes("b"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().error, c.fail_at == 0 ? std::errc::invalid_argument : std::errc::io_error);
    EXPECT_EQ(read_file(target), c.target_after);
    EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
  }
}

// A temporary the caller named is written and left to the caller on failure; a file
// synced without its folder leaves the folder to the caller.
TEST(AtomicReplace, ACallersTemporaryIsLeftToItAndFileSyncedSkipsTheFolder) {
  TempDir dir;
  FaultEnv env;
  const auto target = dir.path() / "checkpoint.bin";
  const ReplaceOptions options{.durability = Durability::FileSynced, .temp = dir.path() / "mine", .keep_temp_on_failure = true};
  ASSERT_TRUE(atomic_replace(env, target, [](WritableFile& out) { return out.append(types::as_bytes("x")); }, options));
  EXPECT_EQ(env.log, (std::vector<std::string>{"open-truncate mine", "append mine", "sync mine", "close mine",
                                               "rename mine checkpoint.bin"}));
  env.log.clear();
  env.fail_at = env.calls + 4;  // the close
  auto r = atomic_replace(env, target, [](WritableFile& out) { return out.append(types::as_bytes("y")); }, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(env.matching("remove").empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "mine"));
  EXPECT_EQ(read_file(target), "x");
}

// A secret file is 0600 whatever the umask and the old file's mode, and is written
// unbuffered, so each append reaches the file at once.
TEST(AtomicReplace, ASecretFileIsPrivateAndWrittenStraightThrough) {
  TempDir dir;
  const auto target = dir.path() / "wallet.json";
  write_file(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms::all);
  write_file(temp_sibling(target), "stale");
  std::filesystem::permissions(temp_sibling(target), std::filesystem::perms::all);
  const mode_t old_mask = ::umask(0);
  FaultEnv env;
  auto r = atomic_replace(env, target, [&](WritableFile& out) -> IoResult<void> {
    if (auto a = out.append(types::as_bytes("sec")); !a) return a;
    EXPECT_EQ(read_file(temp_sibling(target)), "sec");  // not held in a buffer
    return out.append(types::as_bytes("ret"));
  }, {.secret = true});
  ::umask(old_mask);
  ASSERT_TRUE(r);
  EXPECT_EQ(env.log.front(), "open-truncate-private wallet.json.tmp");
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CreateOnce, NeverReplacesAnExistingFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "install-id";
  auto first = create_once(Env::posix(), target, types::as_bytes("first"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_once(Env::posix(), target, types::as_bytes("second"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(target), "first");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CreateOnce, ADanglingLinkAtTheTargetIsNotWrittenThrough) {
  TempDir dir;
  const auto target = dir.path() / "install-id";
  std::filesystem::create_symlink(dir.path() / "elsewhere", target);
  auto r = create_once(Env::posix(), target, types::as_bytes("id"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace quintaros::storage
