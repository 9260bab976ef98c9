/*
 * Builds the whole command tree on each call, parses the arguments once and reduces the outcome to
 * one Cli or one ParseExit. Parsed values land in locals of parse_cli, some inside the command
 * structs and some in plain strings and numbers; after the parse, the branch of the subcommand
 * that was used copies what is left and stores the struct in cli.command. Option pointers are kept
 * where an absent option must stay distinct from a given one. CLI11 holds references to these
 * locals, so they have to stay alive until app.parse has returned.
 */
#include "quintaros-tendwell/tendwell.h"

// gcc 12 reports a null dereference inside the parser's inlined string splitting that
// cannot happen; the parser is third-party code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "cli/app_support.h"
#include "types/utf8.h"

namespace quintaros::tendwell_app {

namespace {

constexpr const char* kAbout =
    "Diagnose, verify and set up a QUINTAROSCOIN node; destructive legacy upgrades require explicit --force";

// --network and --json on the program and on every subcommand, bound to one storage, so
// that they may stand before or after the subcommand's name.
struct Globals {
  // This initialiser is what a run without --network uses. The default_str in add_to only sets the
  // text shown in help, so the two have to be changed together.
  std::string network = "mainnet";
  bool json = false;
  // Called on the program and again by the add lambda for its subcommands, so "--json doctor" and
  // "doctor --json" set the same member. CLI11 keeps references to both members, so the Globals
  // object must not move or die before the parse is over.
  void add_to(CLI::App& app) {
    app.add_option("--network", network,
                   "Network to check against. Its genesis is computed by this build's consensus code, not typed in")
        ->type_name("NETWORK")
        ->default_str("mainnet");
    app.add_flag("--json", json, "Print machine-readable JSON instead of text");
  }
};

using cli::parse_exit;

// Text options must be valid UTF-8; paths are taken as given.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](const std::string& s) { return types::is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 in a text option"); },
      "TEXT");
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{kAbout, std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // Exactly one subcommand per run. The chain of branches after the parse relies on this: one of
  // them applies, and no second command can be lost.
  app.require_subcommand(1, 1);
  app.footer(
      "Environment: HOME (doctor's default data directory: $HOME/Library/Application Support/quintaros/<network>/q8). "
      "There is no configuration file.");
  Globals globals;
  globals.add_to(app);
  // Subcommands are made through this lambda so that they take the global options too; one added
  // straight to app would not accept them after its name. The returned pointer is owned by app.
  auto add = [&](const char* name, const char* description) {
    CLI::App* sub = app.add_subcommand(name, description);
    globals.add_to(*sub);
    return sub;
  };

  std::string doctor_dir;
  CLI::App* doctor = add("doctor", "Inspect a data directory. Opens files read-only; safe beside a running node");
  // The pointer is kept for its count(): an empty doctor_dir alone would not tell whether
  // --datadir was given.
  auto* doctor_dir_opt = doctor->add_option("--datadir", doctor_dir, "Data directory. Defaults to the platform location for the network")
                             ->type_name("DATADIR");

  Status status;
  std::string rpc;
  CLI::App* status_app = add("status", "Ask a running node who it is and whether it is keeping up");
  auto* rpc_opt = status_app->add_option("--rpc", rpc, "RPC address. Defaults to 127.0.0.1 on the network's RPC port")
                      ->type_name("RPC")
                      ->check(utf8_text());
  // The "5" is help text only. Without the option, timeout_secs keeps whatever value Status itself
  // starts with.
  status_app->add_option("--timeout-secs", status.timeout_secs, "Seconds to wait for the connection and for each read")
      ->type_name("TIMEOUT_SECS")
      ->default_str("5");

  std::string sums, dir, file;
  CLI::App* verify = add("verify", "Check downloaded files against a published SHA256SUMS list");
  // A required option of a subcommand is demanded only when that subcommand is used, so a missing
  // --sums does not disturb a doctor run.
  verify->add_option("--sums", sums, "The checksum list, e.g. SHA256SUMS-1.0.5.txt")->type_name("SUMS")->required();
  auto* dir_opt = verify->add_option("--dir", dir, "Directory holding the downloads. Defaults to the list's directory")
                      ->type_name("DIR");
  auto* file_opt = verify->add_option("--file", file, "Check only this file name")->type_name("FILE")->check(utf8_text());

  Service service;
  std::string kind, binary, datadir, user, out;
  // The type sets the range: CLI11 refuses a number that does not fit, so 65535 parses and 65536
  // is a parse error. The 0 here is a placeholder and is not passed on unless --light-port was
  // given.
  uint16_t service_port = 0;
  CLI::App* service_app = add("service", "Write a systemd or launchd unit to a new file for review. Never installs it");
  service_app->add_option("--kind", kind, "systemd (Linux) or launchd (macOS)")->type_name("KIND")->required()->check(CLI::IsMember({"systemd", "launchd"}));
  service_app->add_option("--binary", binary, "Absolute path of the quintarosd binary")->type_name("BINARY")->required();
  service_app->add_option("--datadir", datadir, "Absolute path of the node's data directory")->type_name("DATADIR")->required();
  auto* user_opt = service_app->add_option("--user", user, "Unprivileged account to run as (systemd only)")
                       ->type_name("USER")
                       ->check(utf8_text());
  service_app->add_flag("--public", service.is_public, "Accept inbound peers on all interfaces. RPC stays on loopback regardless");
  auto* light_opt = service_app
                        ->add_option("--light-port", service_port,
                                     "Also serve the light API for a self-hosted web wallet on 127.0.0.1:<PORT> "
                                     "(conventionally 17888). Loopback only")
                        ->type_name("LIGHT_PORT");
  service_app->add_option("--out", out, "Where to write the unit. Must not exist; system directories are refused")
      ->type_name("OUT")
      ->required();

  Selfhost selfhost;
  std::string domain, wallet_dir, selfhost_out;
  CLI::App* selfhost_app = add("selfhost",
                               "Write a Caddyfile serving the web wallet and your node from your own domain, same-origin. "
                               "Never installs it");
  selfhost_app->add_option("--domain", domain, fmt::format("Your hostname, e.g. {}", kExampleHost))
      ->type_name("DOMAIN")
      ->required()
      ->check(utf8_text());
  selfhost_app->add_option("--wallet-dir", wallet_dir, "Absolute path of the web wallet's static files")
      ->type_name("WALLET_DIR")
      ->required();
  selfhost_app->add_option("--light-port", selfhost.light_port, "The node's --mobile-listen port on 127.0.0.1")
      ->type_name("LIGHT_PORT")
      ->default_str("17888");
  selfhost_app->add_option("--out", selfhost_out, "Where to write the Caddyfile. Must not exist")->type_name("OUT")->required();

  UpgradePruned upgrade;
  std::string upgrade_dir;
  CLI::App* upgrade_app = add("upgrade-pruned",
                              "Explicitly upgrade old pruned 1.1.x chain data by backing it up and resetting only chain "
                              "state for a fully verified resync. Never auto-seals history whose deleted bodies cannot "
                              "be validated");
  upgrade_app->add_option("--datadir", upgrade_dir, "Existing datadir; no implicit default for a destructive operation")
      ->type_name("DATADIR")
      ->required();
  // Optional for the parser: a command line without it still parses, and upgrade.force then keeps
  // its initial value and travels with the command.
  upgrade_app->add_flag("--force", upgrade.force, "Acknowledge that the preserved chain backup will need resync");

  CLI::App* genesis = add("genesis", "Print the genesis hash this build expects");

  std::vector<std::string> help_targets;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_targets)->type_name("SUBCOMMAND");

  // Caught before the parse, so that the bare program name shows the full help with status 2
  // instead of CLI11's message about a missing subcommand.
  if (args.size() <= 1) return ParseExit{2, "", app.help()};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return parse_exit(app, e);
  }
  // Has to come before the Cli is built: help counts as the one required subcommand but has no
  // command to store. The words after it are in help_targets, which is empty for a plain "help".
  if (help_app->parsed()) return cli::help_exit(app, kProgramName, help_targets);

  Cli cli;
  cli.network = globals.network;
  cli.json = globals.json;
  if (doctor->parsed()) {
    // An absent option becomes nullopt, which leaves the choice of the platform's default
    // directory to the code that runs the command.
    cli.command = Doctor{doctor_dir_opt->count() ? std::optional<std::filesystem::path>(doctor_dir) : std::nullopt};
  } else if (status_app->parsed()) {
    if (rpc_opt->count()) status.rpc = rpc;
    cli.command = status;
  } else if (verify->parsed()) {
    Verify v;
    v.sums = sums;
    // Both members are assigned only when their option was given; otherwise they stay as Verify
    // made them.
    if (dir_opt->count()) v.dir = dir;
    if (file_opt->count()) v.file = file;
    cli.command = v;
  } else if (service_app->parsed()) {
    // The IsMember check has already refused anything but the two names, so whatever is not
    // "launchd" here is "systemd". A third kind needs a change in both places.
    service.kind = kind == "launchd" ? Kind::Launchd : Kind::Systemd;
    service.binary = binary;
    service.datadir = datadir;
    if (user_opt->count()) service.user = user;
    if (light_opt->count()) service.light_port = service_port;
    service.out = out;
    cli.command = service;
  } else if (selfhost_app->parsed()) {
    selfhost.domain = domain;
    selfhost.wallet_dir = wallet_dir;
    selfhost.out = selfhost_out;
    cli.command = selfhost;
  } else if (upgrade_app->parsed()) {
    upgrade.datadir = upgrade_dir;
    cli.command = upgrade;
  } else if (genesis->parsed()) {
    cli.command = Genesis{};
  }
  return cli;
}

}  // namespace quintaros::tendwell_app
