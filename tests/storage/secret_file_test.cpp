#include "storage/secret_file.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "fault_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The umask is process-wide; restore it whatever the test does.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class SecretFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
};

TEST_F(SecretFileTest, NewFileIsPrivateWholeAndExactWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    const fs::path path = tmp.path() / fmt::format("seed-{}", mask);
    ASSERT_TRUE(write_secret_file(Env::posix(), path, bytes_of("0123abcd")));
    EXPECT_EQ(read_file(path), "0123abcd");
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // The temporary the seed was written through is gone: only the seeds are left.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("seed-")) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
}

TEST_F(SecretFileTest, MissingParentIsCreatedPrivateAnExistingOneKeepsItsMode) {
  ScopedUmask scoped(022);
  const fs::path nested = tmp.path() / "new" / "keys" / "seed";
  ASSERT_TRUE(write_secret_file(Env::posix(), nested, bytes_of("x")));
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);

  fs::create_directory(tmp.path() / "shared");
  fs::permissions(tmp.path() / "shared", fs::perms(0755));
  ASSERT_TRUE(write_secret_file(Env::posix(), tmp.path() / "shared" / "seed", bytes_of("y")));
  EXPECT_EQ(mode_of(tmp.path() / "shared"), 0755u);
}

TEST_F(SecretFileTest, NeverWritesOverAnythingAtThePath) {
  const fs::path existing = tmp.path() / "existing";
  std::ofstream(existing) << "the old seed";
  auto again = write_secret_file(Env::posix(), existing, bytes_of("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(existing), "the old seed");

  // A link planted at the path is not followed to create its target.
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(tmp.path() / "elsewhere", link);
  auto through_link = write_secret_file(Env::posix(), link, bytes_of("new"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

// A failure at any step, then a power cut: the name holds nothing or the whole secret,
// never a part of it, and no temporary is left behind for the next run to trip over.
TEST_F(SecretFileTest, AFailureAtAnyStepLeavesNoSecretOrTheWholeOne) {
  auto run = [&](int crash_at, int* calls) {
    const fs::path dir = tmp.path() / fmt::format("run-{}", crash_at);
    fs::create_directory(dir);
    testing::FaultEnv env;
    env.crash_at = crash_at;
    auto written = write_secret_file(env, dir / "seed", bytes_of("0123abcd"));
    *calls = env.calls;
    if (crash_at == 0) {
      ASSERT_TRUE(written) << written.error().message();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), std::errc::io_error);
    }
    env.drop_unsynced();
    if (fs::exists(dir / "seed")) {
      EXPECT_EQ(read_file(dir / "seed"), "0123abcd");
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename(), "seed");
    }
  };
  testing::at_every_crash_point(run);
}

}  // namespace
}  // namespace quintaros::storage
