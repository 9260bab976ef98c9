#include "storage/file_ops.h"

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
  ASSERT_TRUE(atomic_replace(env, target, as_bytes("new"), Durability::Synced));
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
  ASSERT_TRUE(atomic_replace(env, target, as_bytes("x"), Durability::Renamed));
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
    auto r = atomic_replace(env, target, as_bytes("new"), Durability::Synced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::io_error);
    EXPECT_EQ(read_file(target), step == 6 ? "new" : "old");
    EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
  }
}

TEST(CreateOnce, NeverReplacesAnExistingFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "install-id";
  auto first = create_once(Env::posix(), target, as_bytes("first"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_once(Env::posix(), target, as_bytes("second"));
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
  auto r = create_once(Env::posix(), target, as_bytes("id"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace quintaros::storage
