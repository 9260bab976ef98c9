#include "quintarosd/cli.h"

// gcc 12 reports a null dereference inside the parser's inlined string splitting that
// cannot happen; the parser is third-party code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <map>
#include <memory>
#include <sstream>

namespace quintaros::quintarosd {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<Commands>> kCommandNames = {
    "banner",          "init",           "status",
    "tip",             "path",           "mine",
    "run",             "export-snapshot", "export-checkpoint-snapshot",
    "migrate-storage", "import-snapshot", "import-checkpoint-snapshot",
    "recover-stalled-fork"};

constexpr const char* kAbout = "QUINTAROSCOIN full node \u2014 fair launch, 90M cap, privacy by default";

// Subcommands whose own help shows a longer text than the listing's one line.
const std::map<std::string, std::string, std::less<>>& long_help() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"migrate-storage",
       "Rewrite the chain file in the compact binary encoding.\n"
       "\n"
       "Measured on mainnet at 31,288 blocks: 152.3 MiB as JSON, 42.2 MiB binary. The same chain, 72.3 % less "
       "disk, because nlohmann::json renders every hash and range proof as an array of decimal numbers. Storage "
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

class DaemonFormatter final : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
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
      const auto at = usage.find(" [SUBCOMMAND]");
      if (at != std::string::npos) usage.replace(at, 13, " SUBCOMMAND");
    }
    return usage;
  }
};

// --datadir and --network live on the program and on every subcommand, all bound to the
// same storage, so that they may stand before or after the subcommand's name.
struct Globals {
  std::string datadir;
  std::string network = "devnet";
  std::vector<const CLI::Option*> datadir_options;

  void add_to(CLI::App& app) {
    datadir_options.push_back(app.add_option("--datadir", datadir)->type_name("DATADIR"));
    app.add_option("--network", network)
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

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

ParseExit parse_exit(CLI::App& app, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(e, out, err);
  // The parser's own codes differ by error kind; the program promises 2 for all.
  return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
}

}  // namespace

types::NetworkId network_id(Net net) {
  switch (net) {
    case Net::Mainnet: return types::NetworkId::Mainnet;
    case Net::Testnet: return types::NetworkId::Testnet;
    case Net::Devnet: return types::NetworkId::Devnet;
  }
  return types::NetworkId::Devnet;
}

std::string_view command_name(const Commands& command) { return kCommandNames.at(command.index()); }

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{kAbout, std::string(kProgramName)};
  app.formatter(std::make_shared<DaemonFormatter>());
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // A subcommand is required, but checked after parsing so that an unknown word is
  // reported as such rather than as a missing subcommand.
  app.require_subcommand(0, 1);

  Globals globals;
  globals.add_to(app);

  auto add = [&](std::string_view name, std::string description) {
    CLI::App* sub = app.add_subcommand(std::string(name), std::move(description));
    globals.add_to(*sub);
    return sub;
  };

  std::vector<CLI::App*> subs;
  for (size_t i = 0; i < kCommandNames.size(); ++i) subs.push_back(nullptr);
  auto index_of = [](std::string_view name) {
    for (size_t i = 0; i < kCommandNames.size(); ++i)
      if (kCommandNames[i] == name) return i;
    return kCommandNames.size();
  };

  for (std::string_view name : {"banner", "init", "status", "tip", "path"}) subs[index_of(name)] = add(name, "");

  Mine mine;
  std::string mine_seed = "miner.seed";
  CLI::App* mine_app = add("mine", "Mine N blocks once (offline convenience)");
  mine_app->add_option("--blocks", mine.blocks)->type_name("BLOCKS")->default_str("1");
  mine_app->add_option("--miner-seed", mine_seed)->type_name("MINER_SEED")->default_str("miner.seed");
  subs[index_of("mine")] = mine_app;

  Run run;
  std::string listen, rpc_listen, run_seed = "miner.seed", proxy, mobile_listen;
  CLI::App* run_app = add("run", "Run full node daemon: P2P + RPC + optional continuous mining");
  auto* listen_opt = run_app->add_option("--listen", listen)->type_name("LISTEN");
  auto* rpc_listen_opt = run_app->add_option("--rpc-listen", rpc_listen)->type_name("RPC_LISTEN");
  run_app->add_option("--connect", run.connect, "Connect to peers (repeatable), host:port")
      ->type_name("CONNECT")
      ->allow_extra_args(false);
  run_app->add_flag("--mine", run.mine)->default_str("false");
  run_app->add_option("--miner-seed", run_seed)->type_name("MINER_SEED")->default_str("miner.seed");
  auto* proxy_opt =
      run_app->add_option("--proxy", proxy, "SOCKS5 proxy for outbound P2P. Tor: `127.0.0.1:9050`")->type_name("PROXY");
  auto* mobile_opt =
      run_app
          ->add_option("--mobile-listen", mobile_listen,
                       "Public phone API (HTTP). Only status/scan_feed/submit_tx. Example: 0.0.0.0:17888")
          ->type_name("MOBILE_LISTEN");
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
  subs[index_of("run")] = run_app;

  std::string export_out, checkpoint_out, import_from, checkpoint_from;
  CLI::App* export_app = add("export-snapshot", "Write `blocks.jsonl` + `snapshot.json`. The importer still verifies PoW");
  export_app->add_option("--out", export_out)->type_name("OUT")->required();
  subs[index_of("export-snapshot")] = export_app;

  CLI::App* checkpoint_export_app =
      add("export-checkpoint-snapshot", "Export authenticated state at the newest compiled mainnet checkpoint");
  checkpoint_export_app->add_option("--out", checkpoint_out)->type_name("OUT")->required();
  subs[index_of("export-checkpoint-snapshot")] = checkpoint_export_app;

  subs[index_of("migrate-storage")] = add("migrate-storage", "Rewrite the chain file in the compact binary encoding");

  CLI::App* import_app =
      add("import-snapshot", "Load a snapshot directory. Every block is re-checked; this is not a trust shortcut");
  import_app->add_option("--from", import_from)->type_name("FROM")->required();
  subs[index_of("import-snapshot")] = import_app;

  CLI::App* checkpoint_import_app =
      add("import-checkpoint-snapshot", "Import authenticated checkpoint state into fresh mainnet chain state");
  checkpoint_import_app->add_option("--from", checkpoint_from)->type_name("FROM")->required();
  subs[index_of("import-checkpoint-snapshot")] = checkpoint_import_app;

  RecoverStalledFork recover;
  CLI::App* recover_app =
      add("recover-stalled-fork",
          "Offline escape hatch: back up a stalled-fork chain and reset the datadir to a fresh genesis, keeping the "
          "wallet. The node must be stopped; requires an explicit --network and --datadir, and --force");
  recover_app->add_flag("--force", recover.force);
  subs[index_of("recover-stalled-fork")] = recover_app;

  std::vector<std::string> help_targets;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_targets)->type_name("SUBCOMMAND");

  // A bare call is a mistake, not a request for help: show the help as an error.
  if (args.size() <= 1) return ParseExit{2, "", app.help()};

  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return parse_exit(app, e);
  }

  if (help_app->parsed()) {
    // The formatter directly: App::help would describe the help subcommand itself.
    const CLI::App* target = &app;
    std::string usage_name(kProgramName);
    for (const auto& name : help_targets) {
      CLI::App* next = nullptr;
      if (target == &app && name != "help") {
        try {
          next = app.get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
          next = nullptr;
        }
      }
      if (next == nullptr) {
        return ParseExit{
            2, "", fmt::format("error: unrecognized subcommand '{}'\nRun with --help for more information.\n", name)};
      }
      usage_name += " " + name;
      target = next;
    }
    return ParseExit{0, target->get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal), ""};
  }

  Cli cli;
  if (globals.datadir_given()) cli.datadir = std::filesystem::path(globals.datadir);
  cli.network = globals.network == "mainnet" ? Net::Mainnet : globals.network == "testnet" ? Net::Testnet : Net::Devnet;

  size_t chosen = kCommandNames.size();
  for (size_t i = 0; i < subs.size(); ++i)
    if (subs[i]->parsed()) chosen = i;
  switch (chosen) {
    case 0: cli.command = Banner{}; break;
    case 1: cli.command = Init{}; break;
    case 2: cli.command = Status{}; break;
    case 3: cli.command = Tip{}; break;
    case 4: cli.command = Path{}; break;
    case 5:
      mine.miner_seed = mine_seed;
      cli.command = mine;
      break;
    case 6:
      run.listen = given(listen_opt, listen);
      run.rpc_listen = given(rpc_listen_opt, rpc_listen);
      run.miner_seed = run_seed;
      run.proxy = given(proxy_opt, proxy);
      run.mobile_listen = given(mobile_opt, mobile_listen);
      cli.command = run;
      break;
    case 7: cli.command = ExportSnapshot{export_out}; break;
    case 8: cli.command = ExportCheckpointSnapshot{checkpoint_out}; break;
    case 9: cli.command = MigrateStorage{}; break;
    case 10: cli.command = ImportSnapshot{import_from}; break;
    case 11: cli.command = ImportCheckpointSnapshot{checkpoint_from}; break;
    case 12: cli.command = recover; break;
    default: return parse_exit(app, CLI::RequiredError("A subcommand"));
  }
  return cli;
}

bool network_named_explicitly(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!is_valid_utf8(a)) continue;
    if (a == "--network" || a.starts_with("--network=")) return true;
  }
  return false;
}

}  // namespace quintaros::quintarosd
