/*
 * Runs one command of the tool and turns its outcome into an exit status. tendwell_main() parses
 * the arguments and either prints what the parser decided or hands the command to run(), which
 * resolves the network and calls the matching command function. Errors travel back up as values
 * and are printed in one place, on stderr with status 2. The small helpers here serve the command
 * code as well: the status probe uses pinned_genesis() and short_text().
 */
#include "quintaros-tendwell/tendwell.h"

#include <fmt/format.h>

#include <cstdio>

#include "consensus/chain.h"
#include "consensus/params.h"
#include "quintaros-tendwell/commands.h"
#include "storage/chain_store.h"
#include "storage/data_dir.h"

namespace quintaros::tendwell_app {

// Builds a new chain on every call and reads the hash from it, so the value follows the consensus
// rules with no stored copy to update.
std::expected<std::string, types::Error> pinned_genesis(types::NetworkId network) {
  auto chain = consensus::Chain::new_fair(network);
  if (!chain) return std::unexpected(types::Error(fmt::format("consensus refused to build genesis: {}", chain.error().to_string())));
  return chain->genesis_hash().to_string();
}

std::string short_text(std::string_view text) {
  if (text.size() <= 12) return std::string(text);
  size_t cut = 12;
  // Never split a multi-byte character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in GB. 1,572,864 bytes become 1536 KB, then 1.5
  // MB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string error_line(const types::Error& error) {
  std::string line = "error: ";
  bool first = true;
  for (const auto& part : error.chain()) {
    if (!first) line += ": ";
    line += part;
    first = false;
  }
  return line;
}

// The network is resolved before any command is chosen, so an unknown name fails even those that
// do not use it, such as verify.
std::expected<int, types::Error> run(const Cli& cli, std::span<const std::string> args, const System& system) {
  const auto network = types::network_from_name(cli.network);
  if (!network) return std::unexpected(types::Error(fmt::format("unknown network '{}' (mainnet, testnet or devnet)", cli.network)));

  if (const auto* c = std::get_if<Doctor>(&cli.command)) {
    const auto dir = c->datadir ? *c->datadir : storage::default_data_dir(*network, system.environment);
    auto report = doctor(*network, dir);
    if (!report) return std::unexpected(report.error());
    fmt::print("{}", cli.json ? doctor_json(*report) + "\n" : doctor_text(*report));
    return doctor_status(*report);
  }
  if (const auto* c = std::get_if<Status>(&cli.command)) {
    const std::string address =
        c->rpc ? *c->rpc : fmt::format("127.0.0.1:{}", consensus::params_for(*network).rpc_port);
    auto status = probe_status(*network, address, c->timeout_secs);
    if (!status) return std::unexpected(status.error());
    fmt::print("{}", cli.json ? status_json(*status) + "\n" : status_text(*status, address));
    return 0;
  }
  if (const auto* c = std::get_if<Verify>(&cli.command)) return verify_command(*c, cli.json);
  if (const auto* c = std::get_if<Service>(&cli.command)) return service_command(*network, *c);
  if (const auto* c = std::get_if<Selfhost>(&cli.command)) return selfhost_command(*c);
  if (const auto* c = std::get_if<UpgradePruned>(&cli.command)) {
    // The options hold pointers into system, which must outlive the upgrade call.
    storage::StoreOptions store;
    store.env = &system.files;
    store.clock = &system.clock;
    store.environment = &system.environment;
    return upgrade_pruned_command(*network, *c, cli.json, args, store);
  }

  // Reached when no branch above matched, which leaves Genesis. A command added to Cmd needs its
  // own branch, or it would print the hash.
  auto genesis = pinned_genesis(*network);
  if (!genesis) return std::unexpected(genesis.error());
  if (cli.json) {
    fmt::print("{{\"genesis\":\"{}\",\"network\":\"{}\"}}\n", *genesis, types::name(*network));
  } else {
    fmt::print("{}\n", *genesis);
  }
  return 0;
}

int tendwell_main(std::span<const std::string> args, const System& system) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto result = run(std::get<Cli>(parsed), args, system);
  // Empties stdout first, so that when both streams share a terminal or log the error line comes
  // after the command's output.
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "{}\n", error_line(result.error()));
    return 2;
  }
  return *result;
}

}  // namespace quintaros::tendwell_app
