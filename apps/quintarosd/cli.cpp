/*
 * Turns the daemon's command line into a Cli value, or into a ParseExit with the text and status
 * to end on. parse_cli registers each subcommand together with a function that builds its command
 * value, rewrites the raw words with split_empty_values, and lets CLI11 parse them into local
 * variables. Only then does it call the chosen subcommand's build function, which copies those
 * variables into the result. Validators refuse bad values during parsing, so the later conversions
 * can rely on them. network_named_explicitly works on the raw words alone and needs no parse.
 */
#include "quintarosd/cli.h"

#include "cli/app_support.h"
#include "p2p/socks.h"
#include "types/fatal.h"

// gcc 12 reports a null dereference inside the parser's inlined string splitting that
// cannot happen; the parser is third-party code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace quintaros::quintarosd_app {

namespace {

constexpr const char* kAbout = "QUINTAROSCOIN full node \u2014 fair launch, 90M cap, privacy by default";

// Shared by mine and run, so both describe the option in the same words.
constexpr const char* kMinerSeedHelp =
    "Seed file of the mined coins' owner, relative to the data directory; created on first use, never replaced. "
    "Spend its coins with quintaros-wallet --seed-file miner.seed";

constexpr const char* kEnvironment =
    "Environment: QUINTAROS_LOG (log filter, default info), NO_COLOR (no colour), HOME (default data directory); "
    "for run also QR_MINING_THREADS, QR_RPC_TOKEN, QR_ALLOW_PUBLIC_RPC, QUINTAROS_PROXY, QUINTAROS_PEERS_URL, "
    "QUINTAROS_PRIVACY_LOCKDOWN, QUINTAROS_TRUST_LOOPBACK_PROXY; for the checkpoint commands "
    "QUINTAROS_NO_ASSUME_VALID. There is no configuration file.";

// Subcommands whose own help shows a longer text than the listing's one line.
const std::map<std::string, std::string, std::less<>>& long_help() {
  // The keys must equal the subcommands' registered names, since the formatter looks them up by
  // name. Under a key that matches none, the text would not be shown and the one-line description
  // would stay.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"migrate-storage",
       "Rewrite the chain file in the compact binary encoding.\n"
       "\n"
       "Measured on mainnet at 31,288 blocks: 152.3 MiB as JSON, 42.2 MiB binary. The same chain, 72.3 % less "
       "disk, because the JSON writer renders every hash and range proof as an array of decimal numbers. Storage "
       "only: block hashes are computed over raw field bytes and the P2P wire is untouched, so a converted node "
       "speaks to every other node exactly as before.\n"
       "\n"
       "The old file is kept as blocks.jsonl.pre-binary. Delete blocks.bin to go back."},
      {"import-checkpoint-snapshot",
       "Import authenticated checkpoint state into fresh mainnet chain state.\n"
       "\n"
       "This relies on the checkpoint compiled into this binary and is disabled when `QUINTAROS_NO_ASSUME_VALID` "
       "is set."},
  };
  return texts;
}

// Adjusts two parts of CLI11's help and leaves the rest to the base class: the description of some
// subcommands and the usage line of the program itself.
class DaemonFormatter final : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    // The program itself has no parent, so it keeps its normal description; only a subcommand is
    // looked up in the long texts.
    if (app->get_parent() != nullptr) {
      auto it = long_help().find(app->get_name());
      if (it != long_help().end()) return it->second + "\n";
    }
    return CLI::Formatter::make_description(app);
  }
  // The requirement is checked after parsing (see parse_cli); the usage still shows it.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (app->get_parent() == nullptr) {
      // CLI11 brackets the word because parse_cli sets the minimum to 0. The 13 characters of "
      // [SUBCOMMAND]" are replaced, so "[OPTIONS] [SUBCOMMAND]" would read "[OPTIONS] SUBCOMMAND".
      // If the text is not found, the usage stays as it is.
      const auto at = usage.find(" [SUBCOMMAND]");
      if (at != std::string::npos) usage.replace(at, 13, " SUBCOMMAND");
    }
    return usage;
  }
};

// A path names a file: "--datadir=" must not quietly mean the current directory.
CLI::Validator non_empty_path() {
  // A CLI11 validator returns an empty string to accept a value and an error text to refuse it.
  // The same holds for the two validators below.
  return CLI::Validator([](std::string& value) { return value.empty() ? std::string("an empty path names no file") : std::string(); },
                        "");
}

// Decimal digits only, 0 to 4294967295: no sign, no base prefix, no octal reading of
// a leading zero, no empty value.
CLI::Validator decimal_u32() {
  return CLI::Validator(
      [](std::string& value) {
        uint32_t parsed = 0;
        const char* end = value.data() + value.size();
        // The character test refuses "-1", "0x10" and an empty value. "4294967296" passes it, but
        // from_chars then reports it out of range. "010" is accepted and means ten.
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        const auto [at, ec] = std::from_chars(value.data(), end, parsed);
        if (digits && ec == std::errc{} && at == end) return std::string();
        return fmt::format("Value {} is not a decimal number from 0 to 4294967295", value);
      },
      "");
}

// A peer to dial: host:port or [IPv6]:port with a port from 1 to 65535 (an empty value
// names no peer and is skipped by the node). Refused here, because an address the
// dialer cannot use would be kept in the peer file and retried at every start.
CLI::Validator peer_address() {
  return CLI::Validator(
      [](std::string& value) {
        // The split serves only as a yes-or-no test; the option keeps the text as it was typed.
        if (value.empty() || p2p::socks::split_host_port(value)) return std::string();
        return fmt::format("Value {} is not a peer address: write host:port, for example 192.0.2.7:17893", value);
      },
      "");
}

// Expects text that decimal_u32 has accepted, or the option's own default. The conversion result
// is ignored, so unchecked text such as "abc" would quietly become 0.
uint32_t decimal_value(const std::string& checked) {
  uint32_t parsed = 0;
  std::from_chars(checked.data(), checked.data() + checked.size(), parsed);
  return parsed;
}

// The flags of every subcommand: options that take no value.
constexpr std::array<std::string_view, 5> kFlags = {"--mine", "--introducer", "--prune", "--upnp", "--force"};

// Prepares the raw arguments for the parser, which would otherwise read "--opt=" as
// "--opt" and take the next argument as its value, and "--flag=value" as a value of
// the flag: "--opt=" becomes "--opt" and an empty argument; "--flag=..." is refused.
std::variant<std::vector<std::string>, std::string> split_empty_values(std::span<const std::string> args) {
  // On success the prepared words are returned; on refusal, the name of the offending flag.
  // "--out=" becomes "--out" and "", "--out=x" stays one word, and "--mine=true" returns "--mine".
  // The first word is the program's name and is copied untouched.
  std::vector<std::string> out;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i == 0 || options_end || !a.starts_with("--")) {
      options_end = options_end || (i > 0 && a == "--");
      out.push_back(a);
      continue;
    }
    // The first equals sign ends the name, so later ones belong to the value: "--proxy=a=b" has
    // the name "--proxy" and passes unchanged.
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      out.push_back(a);
      continue;
    }
    const std::string_view name(a.data(), eq);
    for (std::string_view flag : kFlags)
      if (name == flag) return std::string(name);
    // Nothing follows the equals sign. The separate empty word lets the option's validator see the
    // empty value, so "--datadir=" is refused by non_empty_path instead of taking the next word.
    if (eq + 1 == a.size()) {
      out.emplace_back(name);
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// --datadir and --network live on the program and on every subcommand, all bound to the
// same storage, so that they may stand before or after the subcommand's name.
struct Globals {
  std::string datadir;
  // Also the value in force when the option is not given, so it must be one of the three names
  // accepted below.
  std::string network = "devnet";
  // One entry for each app that add_to was called on. The options share one string, but each
  // counts its own uses, so all of them must be asked.
  std::vector<const CLI::Option*> datadir_options;

  // The options store references to this object's strings, so the object must stay in place and
  // outlive the parse.
  void add_to(CLI::App& app) {
    datadir_options.push_back(app.add_option("--datadir", datadir,
                                             "Data directory. Default: $HOME/Library/Application "
                                             "Support/quintaros/<network>/q8")
                                  ->type_name("DATADIR")
                                  ->check(non_empty_path()));
    // IsMember limits the value to these three names. parse_cli depends on that, as it maps
    // whatever is neither mainnet nor testnet to devnet.
    app.add_option("--network", network, "Network: its genesis, ports and default data directory")
        ->type_name("NETWORK")
        ->check(CLI::IsMember({"mainnet", "testnet", "devnet"}))
        ->default_str("devnet");
  }
  bool datadir_given() const {
    for (const auto* o : datadir_options)
      if (o->count() > 0) return true;
    return false;
  }
};

// Goes by the option's count, not by whether the string is empty, so an option given with an empty
// value stays distinct from one left out. nullopt leaves the choice of a default to the caller.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

using cli::parse_exit;

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out a network
// added without a case. The final return covers only values outside the enum.
types::NetworkId network_id(Net net) {
  switch (net) {
    case Net::Mainnet: return types::NetworkId::Mainnet;
    case Net::Testnet: return types::NetworkId::Testnet;
    case Net::Devnet: return types::NetworkId::Devnet;
  }
  return types::NetworkId::Devnet;
}

std::string_view command_name(const Commands& command) {
  // Uses the same kName constant under which parse_cli registers the type, so the two cannot drift
  // apart.
  return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::kName; }, command);
}

// Registration comes first, because even a call without arguments answers with a help text that
// lists the subcommands. The options and build functions refer to locals of this function, so
// parsing and building must both finish before it returns.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{kAbout, std::string(kProgramName)};
  app.formatter(std::make_shared<DaemonFormatter>());
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // A subcommand is required, but checked after parsing so that an unknown word is
  // reported as such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.footer(kEnvironment);

  Globals globals;
  globals.add_to(app);

  // Each subcommand is registered from its type: its name, and how its value is built
  // from the options once parsing is over. Dispatch needs nothing else.
  struct Registered {
    CLI::App* app;
    // To be called only after parsing; earlier it would see the defaults, not what the user typed.
    std::function<Commands()> build;
  };
  std::vector<Registered> subs;
  // The type_identity argument carries no data. It only tells the lambda which command type C is
  // meant, so that the name and the default build function can be derived from it.
  auto add = [&]<class C>(std::type_identity<C>, std::string description, std::function<C()> build = [] { return C{}; }) {
    CLI::App* sub = app.add_subcommand(std::string(C::kName), std::move(description));
    globals.add_to(*sub);
    // The wrapper copies `build`, since the parameter is gone once `add` returns. The app owns the
    // subcommand, and the stored pointer is only borrowed from it.
    subs.push_back({sub, [build] { return Commands(build()); }});
    return sub;
  };
  using std::type_identity;

  add(type_identity<Banner>{}, "Print the program's banner. Needs no data directory");
  add(type_identity<Init>{}, "Create the chain of the data directory, or reopen it, and save it");
  add(type_identity<Status>{},
      "Print the saved chain's report. Locks the data directory, so it refuses beside a running node; ask a running "
      "node with quintaros-tendwell status");
  add(type_identity<Tip>{}, "Print the last block as JSON");
  add(type_identity<Path>{}, "Print the path of the chain file");

  // Kept as text, so that decimal_u32 judges the digits as typed, before any number conversion.
  // decimal_value converts it when the command is built.
  std::string blocks_text = "1";
  std::string mine_seed = "miner.seed";
  CLI::App* mine_app = add(type_identity<Mine>{}, "Mine N blocks once (offline convenience)", std::function<Mine()>([&] {
                             return Mine{decimal_value(blocks_text), mine_seed};
                           }));
  mine_app->add_option("--blocks", blocks_text, "Blocks to mine; Ctrl+C stops after the current one")->type_name("BLOCKS")->default_str("1")->check(decimal_u32());
  mine_app->add_option("--miner-seed", mine_seed, kMinerSeedHelp)
      ->type_name("MINER_SEED")
      ->default_str("miner.seed")
      ->check(non_empty_path());

  // The flags and the repeatable --connect write straight into this object. The optional addresses
  // go through separate strings, so that the build function can tell a missing one from a given
  // one.
  Run run;
  std::string listen, rpc_listen, run_seed = "miner.seed", proxy, mobile_listen;
  // These are still null when the build function is created and are set further down. The function
  // captures them by reference, so it sees the final pointers; a capture by value would keep the
  // nulls.
  CLI::Option* listen_opt = nullptr;
  CLI::Option* rpc_listen_opt = nullptr;
  CLI::Option* proxy_opt = nullptr;
  CLI::Option* mobile_opt = nullptr;
  CLI::App* run_app = add(type_identity<Run>{}, "Run full node daemon: P2P + RPC + optional continuous mining",
                          std::function<Run()>([&] {
                            // Works on a copy of the bound object and fills in the fields that
                            // have no direct binding.
                            Run r = run;
                            r.listen = given(listen_opt, listen);
                            r.rpc_listen = given(rpc_listen_opt, rpc_listen);
                            r.miner_seed = run_seed;
                            r.proxy = given(proxy_opt, proxy);
                            r.mobile_listen = given(mobile_opt, mobile_listen);
                            return r;
                          }));
  run_app->footer(
      "Environment: QR_MINING_THREADS (mining threads; default every core but one), QR_RPC_TOKEN (the token every "
      "RPC request must carry as \"auth\"), QR_ALLOW_PUBLIC_RPC, QUINTAROS_PROXY, QUINTAROS_PEERS_URL (the mainnet "
      "peer directory; off, none or false turns it off), QUINTAROS_PRIVACY_LOCKDOWN=1 (no direct dials, no peer "
      "directory, no UPnP), QUINTAROS_TRUST_LOOPBACK_PROXY=1 (the gateway counts visitors by the loopback proxy's "
      "X-Forwarded-For), QUINTAROS_LOG, NO_COLOR.");
  listen_opt = run_app->add_option("--listen", listen, "P2P address to listen on. Default: 0.0.0.0:<17891 + network index>")
                   ->type_name("LISTEN");
  rpc_listen_opt = run_app
                       ->add_option("--rpc-listen", rpc_listen,
                                    "JSON-RPC address, one JSON request per line (not HTTP). Default: "
                                    "127.0.0.1:<17881 + network index>. With QR_RPC_TOKEN set every request must carry "
                                    "it as \"auth\"; another address than loopback also needs QR_ALLOW_PUBLIC_RPC=1")
                       ->type_name("RPC_LISTEN");
  // The option binds to a list, which CLI11 would otherwise let take several words at once. With
  // extra arguments off, each --connect takes exactly one peer, and a second peer needs a second
  // --connect.
  run_app->add_option("--connect", run.connect, "Connect to peers (repeatable), host:port")
      ->type_name("CONNECT")
      ->allow_extra_args(false)
      ->check(peer_address());
  run_app->add_flag("--mine", run.mine,
                    "Mine continuously for the miner seed, on QR_MINING_THREADS threads (default: every core but one)")
      ->default_str("false");
  run_app->add_option("--miner-seed", run_seed, kMinerSeedHelp)
      ->type_name("MINER_SEED")
      ->default_str("miner.seed")
      ->check(non_empty_path());
  // Has no validator, so "off" and an empty value pass through as typed for the node to interpret.
  proxy_opt =
      run_app
          ->add_option("--proxy", proxy,
                       "SOCKS5 proxy for outbound P2P. Tor: `127.0.0.1:9050`. Default: QUINTAROS_PROXY, else "
                       "127.0.0.1:9050; `off` dials directly. A failed proxy dial falls back to a direct one unless "
                       "QUINTAROS_PRIVACY_LOCKDOWN=1")
          ->type_name("PROXY");
  mobile_opt =
      run_app
          ->add_option("--mobile-listen", mobile_listen,
                       "Light-client HTTP gateway for phones and browsers: status, peers, banner, scan_feed, "
                       "submit_tx, get_headers and get_utxo_root. Keep it on loopback, e.g. 127.0.0.1:17888, behind a "
                       "TLS proxy (QUINTAROS_TRUST_LOOPBACK_PROXY=1 counts its visitors apart). Off by default")
          ->type_name("MOBILE_LISTEN");
  // Like the other flags, its name also stands in kFlags. A flag added here but not there would
  // still accept the "--flag=value" form that split_empty_values refuses for the rest.
  run_app
      ->add_flag("--introducer", run.introducer,
                 "Run as a pure introducer: answer the handshake, hand over the address book, hang up. Holds no "
                 "inbound session, so one machine can point thousands of new installs at the network instead of the "
                 "128 a normal node has seats for. Still syncs and dials out")
      ->default_str("false");
  run_app
      ->add_flag("--prune", run.prune,
                 "Drop block bodies older than the 500-block reorg window. UTXO and headers stay. Cannot rescan from "
                 "genesis afterwards. Seeds that serve IBD or --mobile-listen must not set this")
      ->default_str("false");
  run_app
      ->add_flag("--upnp", run.upnp,
                 "Ask the router to forward the P2P port (UPnP), renewed every half hour and removed on exit. Off by "
                 "default; refused when a proxy is set, because that node keeps its address private")
      ->default_str("false");

  // Two commands have an --out and two a --from. Each has its own string, because every option is
  // bound to one variable.
  std::string export_out, checkpoint_out, import_from, checkpoint_from;
  CLI::App* export_app =
      add(type_identity<ExportSnapshot>{},
          "Write the validated chain file (blocks.bin or blocks.jsonl, the data directory's format) + `snapshot.json`. "
          "The importer still verifies PoW",
          std::function<ExportSnapshot()>([&] { return ExportSnapshot{export_out}; }));
  // CLI11 enforces `required` only when this subcommand is the one used, so the other commands run
  // without --out.
  export_app->add_option("--out", export_out, "Directory to write the snapshot into")->type_name("OUT")->required()->check(non_empty_path());

  CLI::App* checkpoint_export_app =
      add(type_identity<ExportCheckpointSnapshot>{}, "Export authenticated state at the newest compiled mainnet checkpoint",
          std::function<ExportCheckpointSnapshot()>([&] { return ExportCheckpointSnapshot{checkpoint_out}; }));
  checkpoint_export_app->add_option("--out", checkpoint_out, "File to write the checkpoint snapshot to")->type_name("OUT")->required()->check(non_empty_path());

  add(type_identity<MigrateStorage>{}, "Rewrite the chain file in the compact binary encoding");

  CLI::App* import_app =
      add(type_identity<ImportSnapshot>{},
          "Load a snapshot directory. Every block is re-checked; this is not a trust shortcut",
          std::function<ImportSnapshot()>([&] { return ImportSnapshot{import_from}; }));
  import_app->add_option("--from", import_from, "Snapshot directory written by export-snapshot")->type_name("FROM")->required()->check(non_empty_path());

  CLI::App* checkpoint_import_app =
      add(type_identity<ImportCheckpointSnapshot>{},
          "Import authenticated checkpoint state into fresh mainnet chain state",
          std::function<ImportCheckpointSnapshot()>([&] { return ImportCheckpointSnapshot{checkpoint_from}; }));
  checkpoint_import_app->add_option("--from", checkpoint_from, "Checkpoint snapshot file written by export-checkpoint-snapshot")
      ->type_name("FROM")->required()->check(non_empty_path());

  RecoverStalledFork recover;
  CLI::App* recover_app =
      add(type_identity<RecoverStalledFork>{},
          "Offline escape hatch: back up a stalled-fork chain and reset the datadir to a fresh genesis, keeping the "
          "wallet. The node must be stopped; requires an explicit --network and --datadir, and --force",
          std::function<RecoverStalledFork()>([&] { return recover; }));
  // Without the flag the command is still built, with `force` left at its default; the refusal is
  // up to the code that runs it.
  recover_app->add_flag("--force", recover.force, "Confirm the reset; without it nothing is changed");
  // Compares the number of registrations with the number of command types, so a type added to
  // Commands but not registered stops the program on each start, whatever the arguments. "help" is
  // added to the app directly and does not count.
  if (subs.size() != std::variant_size_v<Commands>) types::fatal("every subcommand is registered once");

  std::vector<std::string> help_targets;
  // Has no command type and no --datadir or --network of its own; its words are only collected
  // here and answered after the parse.
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_targets)->type_name("SUBCOMMAND");

  // A bare call is a mistake, not a request for help: show the help as an error.
  if (args.size() <= 1) return ParseExit{2, "", app.help()};

  auto prepared = split_empty_values(args);
  // A string here means that a flag was given a value. It is wrapped in a CLI11 error, so that it
  // is reported in the same way as the parser's own errors.
  if (const auto* flag = std::get_if<std::string>(&prepared)) {
    return parse_exit(app, CLI::ArgumentMismatch(*flag + ": a flag takes no value"));
  }
  const auto& words = std::get<std::vector<std::string>>(prepared);
  // Holds bare pointers into the strings of `words`, so those must not change or go away before
  // the parse is done.
  std::vector<const char*> argv;
  for (const auto& a : words) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Reached for help and version requests as well as for mistakes, because CLI11 signals both by
    // throwing a ParseError.
    return parse_exit(app, e);
  }

  // Must come before the search below. "help" is not in `subs`, so it would be reported there as a
  // missing subcommand.
  if (help_app->parsed()) return cli::help_exit(app, kProgramName, help_targets);

  Cli cli;
  // Left unset when the option was not given, so that later code can tell the default from a typed
  // path.
  if (globals.datadir_given()) cli.datadir = std::filesystem::path(globals.datadir);
  cli.network = globals.network == "mainnet" ? Net::Mainnet : globals.network == "testnet" ? Net::Testnet : Net::Devnet;

  // At most one can match, because require_subcommand(0, 1) allows no second subcommand.
  const auto chosen = std::find_if(subs.begin(), subs.end(), [](const Registered& r) { return r.app->parsed(); });
  // Reached when only global options were given, for example "--network testnet" with no
  // subcommand.
  if (chosen == subs.end()) return parse_exit(app, CLI::RequiredError("A subcommand"));
  cli.command = chosen->build();
  return cli;
}

// Cli holds devnet both when it was typed and when it is the default, so the question can only be
// answered from the raw words.
bool network_named_explicitly(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!types::is_valid_utf8(a)) continue;
    // Covers both spellings, "--network testnet" and "--network=testnet". The equals sign in the
    // prefix keeps a longer option name such as "--networks" from matching.
    if (a == "--network" || a.starts_with("--network=")) return true;
  }
  return false;
}

}  // namespace quintaros::quintarosd_app
