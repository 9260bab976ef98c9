/*
 * Hands argument lists to parse_cli and checks which of two results comes back: a Cli with the
 * network, data directory and command variant, or a ParseExit with a status and the text for each
 * output stream. The tests are mainly tables whose rows carry a command line and either a callback
 * for the parsed Cli or pieces of text to look for. Mistakes must give status 2 with nothing for
 * standard output, while help and version give status 0 with nothing for standard error. Two
 * further tests call network_named_explicitly and types::is_valid_utf8 directly, without the
 * parser.
 */
#include "quintarosd/cli.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/help_text.h"

namespace quintaros::quintarosd_app {
namespace {

// Puts the program name in front, since parse_cli expects a whole argument vector. An empty list
// therefore still yields one element, which is the case of a user typing the program name alone.
std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = {"quintarosd"};
  args.insert(args.end(), rest);
  return args;
}

// Used for failure traces only. Arguments are not quoted, so one that contains a space looks like
// two in the trace.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

TEST(Cli, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // Run only after the row has parsed. A callback may use std::get on the command, which throws
    // if the parser chose another variant.
    std::function<void(const Cli&)> check;
  };
  const std::vector<Case> cases = {
      {argv_of({"status"}),
       [](const Cli& c) {
         // With no options the network falls back to devnet and datadir stays absent, so later
         // code can tell a default directory from one the user named.
         EXPECT_TRUE(std::holds_alternative<Status>(c.command));
         EXPECT_EQ(c.network, Net::Devnet);
         EXPECT_FALSE(c.datadir);
       }},
      {argv_of({"--network", "testnet", "--datadir", "d", "status"}),
       [](const Cli& c) {
         // This row and the next give the same options before and after the subcommand and expect
         // the same result, so the global options must be accepted in both places.
         EXPECT_EQ(c.network, Net::Testnet);
         EXPECT_EQ(c.datadir, std::filesystem::path("d"));
       }},
      {argv_of({"status", "--network", "testnet", "--datadir", "d"}),
       [](const Cli& c) {
         EXPECT_EQ(c.network, Net::Testnet);
         EXPECT_EQ(c.datadir, std::filesystem::path("d"));
       }},
      {argv_of({"--network=mainnet", "tip", "--datadir=rel/dir"}),
       [](const Cli& c) {
         EXPECT_TRUE(std::holds_alternative<Tip>(c.command));
         EXPECT_EQ(c.network, Net::Mainnet);
         EXPECT_EQ(c.datadir, std::filesystem::path("rel/dir"));
       }},
      {argv_of({"mine"}),
       [](const Cli& c) {
         const auto& m = std::get<Mine>(c.command);
         // Leaving out --blocks means one block. The next row asks for 0 and must get 0, so an
         // explicit zero is not replaced by the default.
         EXPECT_EQ(m.blocks, 1u);
         EXPECT_EQ(m.miner_seed, std::filesystem::path("miner.seed"));
       }},
      {argv_of({"mine", "--blocks", "0", "--miner-seed=keys/m.seed"}),
       [](const Cli& c) {
         const auto& m = std::get<Mine>(c.command);
         EXPECT_EQ(m.blocks, 0u);
         EXPECT_EQ(m.miner_seed, std::filesystem::path("keys/m.seed"));
       }},
      {argv_of({"mine", "--blocks=4294967295"}),
       [](const Cli& c) { EXPECT_EQ(std::get<Mine>(c.command).blocks, 4294967295u); }},
      {argv_of({"run"}),
       [](const Cli& c) {
         // The namespace is spelled out because the body of a TEST is a member of a class derived
         // from testing::Test, which has a member function named Run. The bare name would find
         // that function instead of the command type.
         const auto& r = std::get<quintarosd_app::Run>(c.command);
         EXPECT_FALSE(r.listen);
         EXPECT_FALSE(r.rpc_listen);
         EXPECT_FALSE(r.proxy);
         EXPECT_FALSE(r.mobile_listen);
         EXPECT_TRUE(r.connect.empty());
         EXPECT_FALSE(r.mine || r.introducer || r.prune || r.upnp);
         EXPECT_EQ(r.miner_seed, std::filesystem::path("miner.seed"));
       }},
      {argv_of({"run", "--connect", "a:1", "--listen=0.0.0.0:1", "--connect=b:2", "--proxy", "", "--mine", "--upnp",
                "--prune", "--introducer", "--rpc-listen", "127.0.0.1:9", "--mobile-listen", "0.0.0.0:17888"}),
       [](const Cli& c) {
         const auto& r = std::get<quintarosd_app::Run>(c.command);
         // Repeated --connect options gather in the order typed, whether the value follows a space
         // or an equals sign, and also when other options stand between them.
         EXPECT_EQ(r.connect, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(r.listen, "0.0.0.0:1");
         EXPECT_EQ(r.rpc_listen, "127.0.0.1:9");
         EXPECT_EQ(r.proxy, "");  // given but empty is not absent
         EXPECT_EQ(r.mobile_listen, "0.0.0.0:17888");
         EXPECT_TRUE(r.mine && r.introducer && r.prune && r.upnp);
       }},
      {argv_of({"run", "--connect", "[::1]:17893", "--connect", "seed.example.org:17891"}),
       [](const Cli& c) {
         // Addresses are stored as typed, brackets included. The parser checks their form but does
         // not resolve or rewrite them.
         EXPECT_EQ(std::get<quintarosd_app::Run>(c.command).connect,
                   (std::vector<std::string>{"[::1]:17893", "seed.example.org:17891"}));
       }},
      {argv_of({"export-snapshot", "--out", "o"}),
       [](const Cli& c) { EXPECT_EQ(std::get<ExportSnapshot>(c.command).out, std::filesystem::path("o")); }},
      {argv_of({"import-checkpoint-snapshot", "--from=f"}),
       [](const Cli& c) { EXPECT_EQ(std::get<ImportCheckpointSnapshot>(c.command).from, std::filesystem::path("f")); }},
      {argv_of({"recover-stalled-fork"}),
       [](const Cli& c) { EXPECT_FALSE(std::get<RecoverStalledFork>(c.command).force); }},
      {argv_of({"recover-stalled-fork", "--force"}),
       [](const Cli& c) { EXPECT_TRUE(std::get<RecoverStalledFork>(c.command).force); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_cli(c.args);
    // A row that fails to parse is reported with the parser's own message and skipped, so the rows
    // after it still run. Going on to std::get<Cli> would throw.
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
      continue;
    }
    c.check(std::get<Cli>(parsed));
  }
}

TEST(Cli, ParserErrorsExitWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  // Several rows sit just past a limit. 4294967296 is one more than the 4294967295 accepted above,
  // the largest 32-bit value, and 65536 is one more than the highest port, with port 0 refused as
  // well. "Mainnet" shows that network names are case-sensitive, and "main" that they cannot be
  // shortened.
  const std::vector<Case> cases = {
      {argv_of({}), "Usage:"},  // no arguments: the help, as an error
      {argv_of({"--network", "testnet"}), "subcommand"},
      {argv_of({"frobnicate"}), "frobnicate"},
      {argv_of({"status", "--bogus"}), "--bogus"},
      {argv_of({"run", "--version"}), "--version"},
      {argv_of({"status", "extra"}), "extra"},
      {argv_of({"--network", "Mainnet", "status"}), "{mainnet,testnet,devnet}"},
      {argv_of({"--network=main", "status"}), "{mainnet,testnet,devnet}"},
      {argv_of({"status", "--network"}), "--network"},
      {argv_of({"mine", "--blocks", "4294967296"}), "--blocks"},
      {argv_of({"mine", "--blocks", "-1"}), ""},
      {argv_of({"mine", "--blocks=-1"}), "--blocks"},
      {argv_of({"mine", "--blocks", "1.5"}), "--blocks"},
      {argv_of({"export-snapshot"}), "--out"},
      {argv_of({"export-checkpoint-snapshot"}), "--out"},
      {argv_of({"import-snapshot"}), "--from"},
      {argv_of({"import-checkpoint-snapshot"}), "--from"},
      {argv_of({"run", "--connect", "a:1", "b:2"}), "b:2"},  // one value per --connect
      {argv_of({"run", "--connect", "nonsense"}), "--connect: Value nonsense is not a peer address: write host:port"},
      {argv_of({"run", "--connect", "203.0.113.5:"}), "--connect"},
      {argv_of({"run", "--connect", "203.0.113.5:0"}), "--connect"},
      {argv_of({"run", "--connect", "203.0.113.5:65536"}), "--connect"},
      {argv_of({"run", "--connect", ":17893"}), "--connect"},
      {argv_of({"run", "--connect", "[::1]"}), "--connect"},
      {argv_of({"run", "--mine=maybe"}), "--mine"},
      {argv_of({"help", "frobnicate"}), "frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_cli(c.args);
    // A fatal check, unlike the one for accepted lines: std::get<ParseExit> on the next line would
    // throw if the row had parsed. The first row accepted by mistake therefore ends the table.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.in_err), std::string::npos) << exit.err;
  }
}

// Values as the user typed them: a number is decimal digits only, "--opt=" is the empty
// value and never takes the next argument, a path is never empty, and a flag takes no
// value at all (--force guards a destructive reset). One row per option and flag.
TEST(Cli, OptionValuesAreReadExactlyAsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;  // empty: accepted
    // The default does nothing, so rows that expect a refusal can leave the callback out.
    std::function<void(const Cli&)> check = [](const Cli&) {};
  };
  // Builds a callback for one expected count. The inner lambda copies n, because it runs long
  // after the call that made it has returned; a reference would dangle.
  const auto blocks = [](uint32_t n) { return [n](const Cli& c) { EXPECT_EQ(std::get<Mine>(c.command).blocks, n); }; };
  // Leading zeros do not switch to octal: "010" must give 10, not 8, and "007" gives 7. Prefixes,
  // a plus sign, a leading space and a suffix such as "5k" are refused instead of being partly
  // read.
  const std::vector<Case> cases = {
      {argv_of({"mine", "--blocks", "010"}), "", blocks(10)},
      {argv_of({"mine", "--blocks=007"}), "", blocks(7)},
      {argv_of({"mine", "--blocks", "0x10"}), "--blocks"},
      {argv_of({"mine", "--blocks", "0o7"}), "--blocks"},
      {argv_of({"mine", "--blocks", "+5"}), "--blocks"},
      {argv_of({"mine", "--blocks", " 5"}), "--blocks"},
      {argv_of({"mine", "--blocks", "5k"}), "--blocks"},
      {argv_of({"mine", "--blocks", ""}), "--blocks"},
      {argv_of({"mine", "--blocks="}), "--blocks"},
      {argv_of({"mine", "--miner-seed=", "--blocks=0"}), "--miner-seed"},
      {argv_of({"mine", "--miner-seed", ""}), "--miner-seed"},
      {argv_of({"--datadir=", "status"}), "--datadir"},
      {argv_of({"status", "--datadir="}), "--datadir"},
      {argv_of({"--network=", "status"}), "--network"},
      {argv_of({"run", "--listen=", "--mine"}), "",
       [](const Cli& c) {
         const auto& r = std::get<quintarosd_app::Run>(c.command);
         EXPECT_EQ(r.listen, "");
         // Had --listen= taken the next argument as its value, --mine would have vanished into it
         // and this flag would be false.
         EXPECT_TRUE(r.mine);
       }},
      {argv_of({"run", "--proxy=", "--rpc-listen=", "--mobile-listen=", "--connect="}), "",
       [](const Cli& c) {
         const auto& r = std::get<quintarosd_app::Run>(c.command);
         EXPECT_EQ(r.proxy, "");
         EXPECT_EQ(r.rpc_listen, "");
         EXPECT_EQ(r.mobile_listen, "");
         EXPECT_EQ(r.connect, std::vector<std::string>{""});
       }},
      {argv_of({"run", "--miner-seed="}), "--miner-seed"},
      {argv_of({"export-snapshot", "--out="}), "--out"},
      {argv_of({"export-checkpoint-snapshot", "--out="}), "--out"},
      {argv_of({"import-snapshot", "--from="}), "--from"},
      {argv_of({"import-checkpoint-snapshot", "--from="}), "--from"},
      {argv_of({"recover-stalled-fork", "--force=yes"}), "--force"},
      {argv_of({"recover-stalled-fork", "--force=true"}), "--force"},
      {argv_of({"recover-stalled-fork", "--force=false"}), "--force"},
      {argv_of({"recover-stalled-fork", "--force="}), "--force"},
      {argv_of({"run", "--mine=true"}), "--mine"},
      {argv_of({"run", "--introducer=1"}), "--introducer"},
      {argv_of({"run", "--prune=no"}), "--prune"},
      {argv_of({"run", "--upnp=false"}), "--upnp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_cli(c.args);
    // One table holds both kinds of row. The accepted ones finish inside this block, and the rest
    // fall through to the checks for a refusal.
    if (c.in_err.empty()) {
      if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
        continue;
      }
      c.check(std::get<Cli>(parsed));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.in_err), std::string::npos) << exit.err;
  }
}

// Each subcommand name parses to its own variant and prints back as typed.
TEST(Cli, EverySubcommandDispatchesToItsVariant) {
  // The rows must stand in the order of the alternatives in Commands, because the loop compares
  // the row number with the variant's index. "banner" has to be index 0, "init" index 1, and so
  // on. Commands with a required option carry it here, since they would not parse without it.
  const std::vector<std::vector<std::string>> lines = {
      {"banner"}, {"init"}, {"status"}, {"tip"}, {"path"}, {"mine"}, {"run"}, {"export-snapshot", "--out", "o"},
      {"export-checkpoint-snapshot", "--out", "o"}, {"migrate-storage"}, {"import-snapshot", "--from", "f"},
      {"import-checkpoint-snapshot", "--from", "f"}, {"recover-stalled-fork"}};
  // Adding a command to the variant without adding a row stops the test here, so a new subcommand
  // cannot go untested by this table.
  ASSERT_EQ(lines.size(), std::variant_size_v<Commands>);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The vector is assembled by hand because argv_of takes an initializer list, which cannot be
    // made from a row at run time.
    std::vector<std::string> args = {"quintarosd"};
    args.insert(args.end(), lines[i].begin(), lines[i].end());
    SCOPED_TRACE(joined(args));
    auto parsed = parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const auto& command = std::get<Cli>(parsed).command;
    EXPECT_EQ(command.index(), i);
    EXPECT_EQ(command_name(command), lines[i][0]);
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    // All of these must appear somewhere in the output, and none of the strings in the next field
    // may. The order in which they appear is not checked.
    std::vector<std::string> in_out;
    std::vector<std::string> not_in_out;
  };
  // Shared by two rows with opposite expectations. The help of migrate-storage must contain this
  // paragraph, while the top-level help must show only the short line, which ends in a line break
  // right after "encoding" with no full stop.
  const std::string migrate_long =
      "Measured on mainnet at 31,288 blocks: 152.3 MiB as JSON, 42.2 MiB binary. The same chain, 72.3 % less disk, "
      "because the JSON writer renders";
  const std::vector<Case> cases = {
      {argv_of({"--version"}), {"quintarosd 2.0.1\n"}, {}},
      {argv_of({"-V"}), {"quintarosd 2.0.1\n"}, {}},
      {argv_of({"--help"}),
       {"QUINTAROSCOIN full node \u2014 fair launch, 90M cap, privacy by default", "--datadir DATADIR",
        "--network NETWORK", "{mainnet,testnet,devnet}", "devnet", "recover-stalled-fork", "help",
        "Rewrite the chain file in the compact binary encoding\n"},
       {migrate_long}},
      {argv_of({"-h"}), {"Mine N blocks once (offline convenience)"}, {}},
      {argv_of({"help"}), {"Run full node daemon: P2P + RPC + optional continuous mining"}, {}},
      {argv_of({"mine", "--help"}), {"--blocks BLOCKS", "--miner-seed MINER_SEED", "miner.seed", "--datadir"}, {}},
      {argv_of({"help", "mine"}), {"--blocks BLOCKS", "--miner-seed MINER_SEED"}, {}},
      {argv_of({"run", "-h"}),
       {"--connect CONNECT", "Connect to peers (repeatable), host:port", "--proxy PROXY",
        "SOCKS5 proxy for outbound P2P. Tor: `127.0.0.1:9050`", "--mobile-listen MOBILE_LISTEN",
        "Run as a pure introducer: answer the handshake", "Seeds that serve IBD or --mobile-listen must not set this",
        "refused when a proxy is set, because that node keeps its address private"},
       {}},
      {argv_of({"help", "migrate-storage"}),
       {"Rewrite the chain file in the compact binary encoding.\n\n" + migrate_long,
        "\n\nThe old file is kept as blocks.jsonl.pre-binary. Delete blocks.bin to go back."},
       {}},
      {argv_of({"import-checkpoint-snapshot", "--help"}),
       {"Import authenticated checkpoint state into fresh mainnet chain state.\n\nThis relies on the checkpoint "
        "compiled into this binary and is disabled when `QUINTAROS_NO_ASSUME_VALID` is set."},
       {}},
      {argv_of({"recover-stalled-fork", "--help"}), {"--force", "requires an explicit --network and --datadir"}, {}},
      // The export writes the chain file in the data directory's own format, and the
      // gateway serves seven methods and belongs on loopback.
      {argv_of({"help", "export-snapshot"}), {"blocks.bin or blocks.jsonl"}, {"Write `blocks.jsonl`"}},
      {argv_of({"run", "--help"}),
       {"status, peers, banner, scan_feed, submit_tx, get_headers and get_utxo_root", "127.0.0.1:17888",
        "QR_MINING_THREADS", "QR_RPC_TOKEN", "QUINTAROS_PROXY"},
       {"0.0.0.0:17888", "Only status/scan_feed/submit_tx"}},
      {argv_of({"--help"}), {"QUINTAROS_LOG", "NO_COLOR", "There is no configuration file"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_cli(c.args);
    // Help and version arrive as a ParseExit just as errors do, so the status and the stream tell
    // them apart. A caller that treated each ParseExit as a failure would get --help wrong.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    // On a miss, the wanted text and the whole output are printed, so a changed wording can be
    // compared without running the program by hand.
    for (const auto& s : c.in_out) EXPECT_NE(exit.out.find(s), std::string::npos) << s << "\n---\n" << exit.out;
    for (const auto& s : c.not_in_out) EXPECT_EQ(exit.out.find(s), std::string::npos) << s;
  }
}

TEST(Cli, EveryOptionAndSubcommandHasAHelpLine) {
  // The list is kept by hand and nothing ties its length to Commands. A new subcommand has to be
  // added here for its help to be covered.
  const std::vector<std::string> subcommands = {
      "",     "banner",          "init",          "status", "tip", "path", "mine", "run", "export-snapshot",
      "export-checkpoint-snapshot", "migrate-storage", "import-snapshot", "import-checkpoint-snapshot",
      "recover-stalled-fork"};
  for (const auto& name : subcommands) {
    SCOPED_TRACE(name);
    // The nameless entry asks for the top-level help, and the others go through "help NAME". Both
    // forms come back as a ParseExit with the text in out.
    auto parsed = parse_cli(name.empty() ? argv_of({"--help"}) : argv_of({"help", name}));
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    // Checked before the text because an unknown name also gives a ParseExit, with status 2 and
    // nothing in out. Without this stop, that missing text would be searched for undocumented
    // entries.
    ASSERT_EQ(exit.status, 0) << exit.err;
    // Comparing with an empty list, instead of checking a flag, makes a failure print the entries
    // that lack a description.
    EXPECT_EQ(quintaros::testing::undocumented_entries(exit.out), std::vector<std::string>{}) << exit.out;
  }
}

// A parsed Cli holds Devnet both when the user named it and when it is the default, so the
// distinction must come from the raw arguments. The help of recover-stalled-fork asks for an
// explicit --network, which is where it matters.
TEST(Cli, ExplicitNetworkScan) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  // This is a scan, not a parse. "--network=" counts as named although parse_cli refuses it, while
  // a shortened form, a longer word and a single dash do not count.
  const std::vector<Case> cases = {
      {argv_of({"recover-stalled-fork", "--force"}), false},
      {argv_of({"--network", "devnet", "status"}), true},
      {argv_of({"status", "--network=devnet"}), true},
      {argv_of({"status", "--network="}), true},
      {argv_of({"status", "--networ"}), false},
      {argv_of({"status", "--networks"}), false},
      {argv_of({"status", "-network"}), false},
      {argv_of({"status", "\xff--network"}), false},
      {argv_of({"status", "--network=\xff"}), false},  // not text: never matches
      {{"--network", "status"}, false},                 // the program name is not scanned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(network_named_explicitly(c.args), c.expected);
  }
}

// The invalid rows cover the separate ways a byte sequence can break: cut short, longer than
// needed, a surrogate, and out of range. The last of these encodes U+110000, the first value past
// the limit.
TEST(Cli, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"plain", true},          {"\u00e9\u2014\U0001F600", true},
      {"\xc3", false},      {"\xc0\xaf", false},      {"\xe0\x80\xaf", false},  // truncated, overlong
      {"\xed\xa0\x80", false},                                                   // surrogate
      {"\xf4\x90\x80\x80", false},                                               // above U+10FFFF
      {"\x80", false},      {"a\xffz", false},
  };
  for (const auto& [text, valid] : cases) {
    // PrintToString escapes bytes that are not printable, so the trace stays readable for the rows
    // that are not valid text.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(types::is_valid_utf8(text), valid);
  }
}

}  // namespace
}  // namespace quintaros::quintarosd_app
