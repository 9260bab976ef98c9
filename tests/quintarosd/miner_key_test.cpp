/*
 * Pins down how a miner seed gets from text or disk into memory. The text cases feed strings
 * straight to the parser and compare exact error messages, while the path cases join a configured
 * name to a data directory without touching the disk. The file cases run the loader on real files
 * in a temporary directory, then look at the disk again, because what the loader leaves behind
 * matters as much as what it returns. The last case goes one layer up, to the call that builds a
 * miner and prints a notice when the seed is new.
 */
#include "quintarosd/miner_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::quintarosd_app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// 64 lower-case digits, so 32 bytes. The error cases below cut or overwrite it at fixed offsets,
// so a change of length would shift the expected messages.
const std::string kSeedHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

// The cast to unsigned char keeps toupper defined for bytes above 127, which would be negative
// where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Decodes the constant without the parser under test, so a parser mistake can't hide in the
// expected value. For example, i = 1 takes the digits "11" and stores 17.
MinerSeed expected_seed() {
  MinerSeed seed;
  for (size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<uint8_t>(std::stoi(kSeedHex.substr(2 * i, 2), nullptr, 16));
  return seed;
}

TEST(MinerSeedText, LenientReadingAndExactErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes to kSeedHex
  };
  // Bad digits replace good ones instead of being added, which keeps the length even and lets the
  // character error surface: "g" plus 63 digits is still 64. With "g" plus 62 digits the length is
  // 63 and the parity error wins. The accented letter is two bytes in UTF-8, 0xC3 0xA9, and
  // replaces two digits; the message shows the first byte as the character U+00C3.
  const std::vector<Case> cases = {
      {"lower case", kSeedHex, ""},
      {"upper case and a newline", upper(kSeedHex) + "\n", ""},
      {"any white space around", " \t\r\n\u00a0\u3000" + kSeedHex + "\u2028\u0085 \n", ""},
      {"63 digits", kSeedHex.substr(0, 63), "Odd number of digits"},
      {"62 digits", kSeedHex.substr(0, 62), "miner seed must be 32 bytes hex"},
      {"66 digits", kSeedHex + "00", "miner seed must be 32 bytes hex"},
      {"empty", "", "miner seed must be 32 bytes hex"},
      {"only white space", " \n\t", "miner seed must be 32 bytes hex"},
      {"leading g", "g" + kSeedHex.substr(1), "Invalid character 'g' at position 0"},
      {"position counts in the trimmed text", "  " + kSeedHex.substr(0, 10) + "z" + kSeedHex.substr(11),
       "Invalid character 'z' at position 10"},
      {"white space inside", kSeedHex.substr(0, 31) + " " + kSeedHex.substr(32), "Invalid character ' ' at position 31"},
      {"odd is reported before a bad character", "g" + kSeedHex.substr(0, 62), "Odd number of digits"},
      {"a non-ASCII byte shows as the character it names", "\u00e9" + kSeedHex.substr(2),
       "Invalid character '\u00c3' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = parse_miner_seed(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(seed) << seed.error().message();
      EXPECT_EQ(*seed, expected_seed());
    } else {
      ASSERT_FALSE(seed);
      EXPECT_EQ(seed.error().message(), c.error);
      // The message stands alone, with no chain of causes below it.
      EXPECT_TRUE(seed.error().causes().empty());
    }
  }
}

TEST(MinerSeedPath, RelativeToTheDataDirectoryUnlessAbsolute) {
  EXPECT_EQ(resolve_miner_seed_path("/data", "miner.seed"), fs::path("/data/miner.seed"));
  EXPECT_EQ(resolve_miner_seed_path("rel", "keys/m.seed"), fs::path("rel/keys/m.seed"));
  EXPECT_EQ(resolve_miner_seed_path("/data", "/etc/m.seed"), fs::path("/etc/m.seed"));
}

// The framework builds a new fixture for each test, so every test starts with an empty directory
// and no seed at seed_path().
class MinerKeyFile : public ::testing::Test {
 protected:
  testing::TempDir data_dir;
  fs::path seed_path() const { return data_dir.path() / "miner.seed"; }
};

TEST_F(MinerKeyFile, CreatedOncePrivateAndReusedAfterwards) {
  auto first = load_or_create_miner_seed(storage::Env::posix(), seed_path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);

  struct stat st {};
  ASSERT_EQ(::stat(seed_path().c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0600 and
  // not merely private.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = read_file(seed_path());
  // Exactly 64 bytes means the loader writes no trailing newline, though the parser accepts one.
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto decoded = parse_miner_seed(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, first->seed);

  auto second = load_or_create_miner_seed(storage::Env::posix(), seed_path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->seed, first->seed);
  EXPECT_EQ(read_file(seed_path()), text);
}

TEST_F(MinerKeyFile, ExistingSeedIsReadAsItIsWithoutTouchingItsMode) {
  // Upper case and a newline differ from what the loader writes itself, and 0644 differs from the
  // mode it creates with, so a rewrite or a tightened mode would show up.
  write_file(seed_path(), upper(kSeedHex) + "\n");
  ::chmod(seed_path().c_str(), 0644);
  auto loaded = load_or_create_miner_seed(storage::Env::posix(), seed_path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(loaded->seed, expected_seed());
  struct stat st {};
  ASSERT_EQ(::stat(seed_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MinerKeyFile, SubFolderIsCreatedInsideTheDataDirectory) {
  const fs::path path = resolve_miner_seed_path(data_dir.path(), "keys/deep/m.seed");
  auto loaded = load_or_create_miner_seed(storage::Env::posix(), path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->created);
  EXPECT_EQ(read_file(path).size(), 64u);
  // The loader makes the folders itself with default permissions, so the secret-file
  // writer's 0700 step for a parent it has to create never applies.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can only be read by setting it, hence the pair of calls above that puts it straight
  // back. Both new levels, deep and keys, are checked; with a mask of 022 the expected mode is
  // 0755.
  for (const fs::path& dir : {path.parent_path(), path.parent_path().parent_path()}) {
    SCOPED_TRACE(dir.string());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
  }
}

// Whatever is wrong with what lies at the path, the loader fails and leaves it alone: a
// seed that cannot be read today may still be the one that mined yesterday's blocks.
TEST_F(MinerKeyFile, AnythingButAMissingFileFailsAndIsNeverReplaced) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> plant;  // returns the seed path
    // May hold {dir}, since the case's directory doesn't exist until the loop runs.
    std::string error;
    std::function<void(const fs::path& dir)> check;
  };
  const std::vector<Case> cases = {
      {"odd digits",
       [](const fs::path& d) {
         write_file(d / "miner.seed", kSeedHex.substr(1));
         return d / "miner.seed";
       },
       "Odd number of digits",
       [](const fs::path& d) { EXPECT_EQ(read_file(d / "miner.seed"), kSeedHex.substr(1)); }},
      {"empty file",
       [](const fs::path& d) {
         write_file(d / "miner.seed", "");
         return d / "miner.seed";
       },
       "miner seed must be 32 bytes hex", [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "miner.seed"), 0u); }},
      {"not UTF-8",
       [](const fs::path& d) {
         // One bad byte replaces one digit, so the file is still 64 bytes long and the encoding is
         // the sole thing wrong with it.
         write_file(d / "miner.seed", "\xff" + kSeedHex.substr(1));
         return d / "miner.seed";
       },
       "stream did not contain valid UTF-8",
       [](const fs::path& d) { EXPECT_EQ(read_file(d / "miner.seed"), "\xff" + kSeedHex.substr(1)); }},
      {"a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "miner.seed");
         return d / "miner.seed";
       },
       "Is a directory", [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "miner.seed")); }},
      {"a dangling link (not followed to create its target)",
       [](const fs::path& d) {
         fs::create_symlink(d / "target", d / "miner.seed");
         return d / "miner.seed";
       },
       "miner seed {dir}/miner.seed is a symbolic link to {dir}/target, which does not exist; remove the link or "
       "point it at the seed file",
       [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "target")); }},
      {"a file where a folder should be",
       [](const fs::path& d) {
         write_file(d / "keys", "not a folder");
         // The parent of this path is a regular file, so the lookup fails with "Not a directory"
         // rather than as a missing file, which would lead to creation.
         return d / "keys" / "miner.seed";
       },
       "Not a directory", [](const fs::path& d) { EXPECT_EQ(read_file(d / "keys"), "not a folder"); }},
      {"a named pipe (read without blocking)",
       [](const fs::path& d) {
         // Opening a pipe for reading normally waits for a writer, and none comes here. Read
         // without blocking, it yields no bytes and gives the same error as an empty file.
         EXPECT_EQ(::mkfifo((d / "miner.seed").c_str(), 0600), 0);
         return d / "miner.seed";
       },
       "miner seed must be 32 bytes hex", [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "miner.seed")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, because most of them plant something at the same name, miner.seed.
    testing::TempDir dir;
    const fs::path path = c.plant(dir.path());
    auto loaded = load_or_create_miner_seed(storage::Env::posix(), path);
    ASSERT_FALSE(loaded);
    std::string want = c.error;
    // Replaces every {dir}, which the dangling link message contains twice; 5 is the length of the
    // placeholder.
    for (auto at = want.find("{dir}"); at != std::string::npos; at = want.find("{dir}")) {
      want.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(loaded.error().message(), want);
    c.check(dir.path());
  }
}

TEST_F(MinerKeyFile, UnreadableSeedFailsWithTheSystemError) {
  // Root bypasses permission bits, so mode 0 would not stop the read and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write_file(seed_path(), kSeedHex);
  ::chmod(seed_path().c_str(), 0);
  auto loaded = load_or_create_miner_seed(storage::Env::posix(), seed_path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Permission denied");
  ::chmod(seed_path().c_str(), 0600);
  // The mode is restored first, otherwise this read would be refused as well.
  EXPECT_EQ(read_file(seed_path()), kSeedHex);
}

TEST_F(MinerKeyFile, LoaderAnnouncesOnlyANewSeed) {
  ::testing::internal::CaptureStdout();
  auto created = load_or_create_miner(storage::Env::posix(), seed_path());
  // Ending the capture before the assertion lets a failure message reach the real output.
  const std::string first_out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created);
  EXPECT_EQ(first_out, "wrote new miner seed " + seed_path().string() + " (mode 0600)\n");

  ::testing::internal::CaptureStdout();
  auto reused = load_or_create_miner(storage::Env::posix(), seed_path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(reused);
  // Equal addresses show that the second call built its miner from the stored seed and not from a
  // new one.
  EXPECT_EQ(reused->address(), created->address());
}

}  // namespace
}  // namespace quintaros::quintarosd_app
