// The tool's front: the network check, genesis, parser outcomes, and the two text
// helpers the doctor and the probe print with.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "quintaros-tendwell/tendwell.h"
#include "support/help_text.h"
#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

// Checks the two text helpers by calling them directly, and everything else by running the tool as
// a child process and comparing exit code, stdout and stderr. Usage and argument errors are
// expected to exit with 2, while help and version exit with 0. The unknown-network test passes
// otherwise complete command lines, so that the network name is what gets refused, whichever
// subcommand follows.
TEST(TextHelpers, HumanBytes) {
  // The unit is chosen from the byte count before rounding, so 1048575 stays in KB and rounds up
  // to "1024.0 KB". GB is the largest unit: 2^50 bytes are 2^20, or 1048576, GB.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {1073741824, "1.0 GB"}, {uint64_t{1} << 50, "1048576.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

// The limit is 12 bytes, with the ellipsis added on top. In the last case 11 letters are followed
// by a two-byte character in bytes 12 and 13, so a cut after 12 bytes would split it and 11 bytes
// are kept.
TEST(TextHelpers, ShortText) {
  EXPECT_EQ(short_text("abcdefghijkl"), "abcdefghijkl");
  EXPECT_EQ(short_text(std::string(64, 'f')), "ffffffffffff\u2026");
  EXPECT_EQ(short_text(""), "");
  // The 13th byte inside a character: cut before that character.
  EXPECT_EQ(short_text("abcdefghijk\u00e9z"), "abcdefghijk\u2026");
}

class ToolFront : public ToolTest {};

TEST_F(ToolFront, GenesisPerNetwork) {
  std::set<std::string> seen;
  for (const std::string net : {"mainnet", "testnet", "devnet"}) {
    SCOPED_TRACE(net);
    const auto text = tool({"--network", net, "genesis"});
    EXPECT_EQ(text.status, 0);
    ASSERT_TRUE(std::regex_match(text.out, std::regex("[0-9a-f]{64}\n"))) << text.out;
    seen.insert(text.out);
    // Also covers the other spelling of the option: joined with "=" and placed after the
    // subcommand.
    const auto json = tool({"genesis", "--json", "--network=" + net});
    EXPECT_EQ(json.out, fmt::format("{{\"genesis\":\"{}\",\"network\":\"{}\"}}\n", text.out.substr(0, 64), net));
  }
  EXPECT_EQ(seen.size(), 3u);
  // The same value as the genesis the status probe tests expect, so the two must change together.
  EXPECT_EQ(tool({"--network", "devnet", "genesis"}).out, "fd82ac4e432632752a7aa45c6726de7c47a0479335a6441577c9e32d56c884c5\n");
}

TEST_F(ToolFront, UnknownNetworkIsRefusedForEverySubcommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"doctor"},
      {"status"},
      {"verify", "--sums", "x"},
      {"service", "--kind", "systemd", "--binary", "/b", "--datadir", "/d", "--out", (work.path() / "u").string()},
      {"selfhost", "--domain", "a.example.com", "--wallet-dir", "/w", "--out", (work.path() / "c").string()},
      {"upgrade-pruned", "--datadir", "/nowhere", "--force"},
      {"genesis"},
  };
  for (auto args : commands) {
    SCOPED_TRACE(args[0]);
    // The loop copies each command because it is modified here; the trace label is taken first,
    // while args[0] is still the subcommand.
    args.insert(args.begin(), {"--network", "MAINNET"});
    const auto o = tool(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: unknown network 'MAINNET' (mainnet, testnet or devnet)\n");
  }
  // The service command was given this output path, so its absence shows that the refusal came
  // before the file was written.
  EXPECT_FALSE(fs::exists(work.path() / "u"));
}

TEST_F(ToolFront, ParserOutcomes) {
  const auto bare = tool({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("Usage: quintaros-tendwell"), std::string::npos) << bare.err;
  const auto version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quintaros-tendwell 2.0.1\n");
  EXPECT_EQ(tool({"service", "--kind", "Systemd", "--binary", "/b", "--datadir", "/d", "--out", "u"}).status, 2);
  // 65536 is one more than the largest port number.
  EXPECT_EQ(tool({"selfhost", "--domain", "a.b.c", "--wallet-dir", "/w", "--out", "c", "--light-port", "65536"}).status, 2);
  EXPECT_EQ(tool({"upgrade-pruned"}).status, 2);
}

TEST_F(ToolFront, VersionAndHelpOfEachSubcommand) {
  EXPECT_EQ(tool({"-V"}).out, "quintaros-tendwell 2.0.1\n");
  for (const std::string_view name : {"", "doctor", "status", "verify", "service", "selfhost", "upgrade-pruned", "genesis"}) {
    SCOPED_TRACE(name);
    // The empty name stands for the tool's own help, which is reached by the flag and not by the
    // help subcommand.
    const auto o = name.empty() ? tool({"--help"}) : tool({"help", std::string(name)});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(quintaros::testing::undocumented_entries(o.out), std::vector<std::string>{}) << o.out;
    if (!name.empty()) {
      EXPECT_NE(o.out.find("Usage: quintaros-tendwell " + std::string(name)), std::string::npos) << o.out;
    }
  }
  // The global option before `help` must not get in the way, and the default of 5 must appear in
  // the text.
  EXPECT_NE(tool({"--network", "devnet", "help", "status"}).out.find("--timeout-secs TIMEOUT_SECS=5"), std::string::npos);
  const auto unknown = tool({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "error: unrecognized subcommand 'frobnicate'\nRun with --help for more information.\n");
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
