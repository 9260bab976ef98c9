/*
 * Runs three path helpers over tables of inputs and expected strings: the choice of the default
 * data directory, the printable form of a path, and the path a link check has to look at. The two
 * possible homes are passed in as arguments, so the first test does not depend on the machine's
 * own environment. The tests share no state and create no files.
 */
#include "storage/data_dir.h"

#include <gtest/gtest.h>

namespace quintaros::storage {
namespace {

using types::NetworkId;

TEST(DefaultDataDir, HomeThenAccountThenCurrentDirectory) {
  struct Case {
    std::string name;
    NetworkId network;
    // nullopt is an unset HOME and "" is one set to nothing. Both fall through to the account
    // home, and an empty account home falls through to the current directory in the same way.
    std::optional<std::string_view> home_env;
    std::optional<std::string_view> account_home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HOME wins", NetworkId::Devnet, "/Users/ann", "/home/other",
       "/Users/ann/Library/Application Support/quintaros/devnet/q8"},
      {"HOME empty: account", NetworkId::Testnet, "", "/home/bob",
       "/home/bob/Library/Application Support/quintaros/testnet/q8"},
      {"HOME unset: account", NetworkId::Mainnet, std::nullopt, "/home/bob",
       "/home/bob/Library/Application Support/quintaros/mainnet/q8"},
      {"no home at all", NetworkId::Mainnet, std::nullopt, std::nullopt, "./quintaros/mainnet/q8"},
      {"empty account home", NetworkId::Devnet, "", "", "./quintaros/devnet/q8"},
      {"relative HOME kept relative", NetworkId::Devnet, "rel", std::nullopt,
       "rel/Library/Application Support/quintaros/devnet/q8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_data_dir_from(c.network, c.home_env, c.account_home).string(), c.expected);
  }
}

TEST(DisplayPath, InvalidBytesBecomeReplacementCharacters) {
  // Bad bytes are replaced one by one: the cut sequence e2 80 gives two U+FFFD, and so does the
  // overlong c0 af.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/plain/dir", "/plain/dir"},
      {"/caf\u00e9/\u2014", "/caf\u00e9/\u2014"},
      {"/bad\xff/x", "/bad\uFFFD/x"},
      {"/cut\xe2\x80", "/cut\uFFFD\uFFFD"},
      {"/overlong\xc0\xaf", "/overlong\uFFFD\uFFFD"},
  };
  for (const auto& [raw, shown] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(display_path(raw), shown);
  }
}

// What a no-follow inspection must look at: the last name itself, whatever trailing
// separators or "." components the user typed; ".." stays, it may cross a link.
TEST(LastNamePath, DropsDotsAndTrailingSeparatorsOnly) {
  // The result is never empty: "", "." and "./" all give ".", and "/" keeps its only separator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link", "link"},   {"link/", "link"}, {"link//", "link"},     {"./link/.", "link"}, {"/a/./b/", "/a/b"},
      {"a/../b/", "a/../b"}, {"/", "/"},     {".", "."},             {"", "."},            {"./", "."},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(last_name_path(raw).string(), expected);
  }
}

}  // namespace
}  // namespace quintaros::storage
