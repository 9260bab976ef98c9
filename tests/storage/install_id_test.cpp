#include "storage/install_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using testing::TempDir;

TEST(InstallId, IsCreatedOnceAsSixtyFourHexDigitsAndThenKept) {
  TempDir dir;
  auto id = ensure_install_id(Env::posix(), dir.path());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "install-id"), 64u);  // no line end
  EXPECT_EQ(ensure_install_id(Env::posix(), dir.path()), id);
  EXPECT_EQ(read_install_id(Env::posix(), dir.path()), id);
}

TEST(InstallId, AnExistingIdIsReadTrimmedAndNeverReplaced) {
  TempDir dir;
  std::ofstream(dir.path() / "install-id") << "  copied-from-elsewhere\n";
  EXPECT_EQ(ensure_install_id(Env::posix(), dir.path()), "copied-from-elsewhere");
  std::ofstream(dir.path() / "install-id", std::ios::trunc) << " \n";
  EXPECT_EQ(read_install_id(Env::posix(), dir.path()), std::nullopt);
  EXPECT_FALSE(ensure_install_id(Env::posix(), dir.path()));
}

// Two processes saving into one directory at once (the lock prevents it, but a copy
// made while a node starts does not hold it) must agree on one identifier.
TEST(InstallId, ConcurrentCreatorsAgreeOnOneIdentifier) {
  TempDir dir;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& slot : ids) {
    threads.emplace_back([&dir, &slot] {
      auto id = ensure_install_id(Env::posix(), dir.path());
      slot = id ? *id : "error: " + id.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(read_install_id(Env::posix(), dir.path()), ids[0]);
}

}  // namespace
}  // namespace quintaros::storage
