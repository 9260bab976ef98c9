// The start-up of quintarosd and its subcommands.
//
// daemon_main does what every subcommand relies on, in this order: logging, the command
// line, the explicit-network scan, the data directory, the data-directory lock (for
// every subcommand but banner), then the subcommand in the calling thread. It returns
// the process exit status: 0, 1 for an error or a lock that cannot be taken, 2 for a
// command-line error.
//
// banner, init, status, tip, path, mine and the chain-moving commands work
// (chain_commands.h, mine_command.h, snapshot_commands.h); run, whose node runtime does
// not exist yet, ends with an error saying so.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "quintarosd/cli.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd {

// What every subcommand receives from start-up.
struct Context {
  std::filesystem::path data_dir;
  types::NetworkId network;
  bool datadir_given = false;     // --datadir was on the command line
  bool network_explicit = false;  // --network was on the command line
};

// `args`: the process arguments, the program name first. Call once per process.
int daemon_main(std::span<const std::string> args);

// The three identity lines.
void print_banner();

// The checks recover-stalled-fork makes before the lock is taken: explicit network,
// explicit --datadir, --force, the directory itself and its lock file.
std::expected<void, Error> recover_prechecks(const Context& ctx, const RecoverStalledFork& args);

// Runs one subcommand once start-up has settled (and, but for banner, locked) the
// data directory.
std::expected<void, Error> run_command(const Context& ctx, const Commands& command);

}  // namespace quintaros::quintarosd
