// The start-up of quintarosd and its subcommands.
//
// daemon_main does what every subcommand relies on, in this order: logging, the command
// line, the explicit-network scan, the data directory, the data-directory lock (for
// every subcommand but banner), then the subcommand in the calling thread. It returns
// the process exit status: 0, 1 for an error or a lock that cannot be taken, 2 for a
// command-line error.
//
// The subcommands themselves are in chain_commands.h (init, status, tip), mine_command.h,
// run_command.h and snapshot_commands.h (the chain-moving commands).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "quintarosd/cli.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd_app {

// What every subcommand receives from start-up.
struct Context {
  std::filesystem::path data_dir;
  types::NetworkId network;
  bool datadir_given = false;     // --datadir was on the command line
  bool network_explicit = false;  // --network was on the command line
  // The process's clock, environment and file system, built by main; never null once
  // start-up ran.
  const types::Clock* clock = nullptr;
  const types::Environment* environment = nullptr;
  storage::Env* files = nullptr;
};

// The store options of a subcommand: the context's file system, clock and environment.
storage::StoreOptions store_options(const Context& ctx);

// The chain store built from store_options(ctx).
storage::ChainStore chain_store(const Context& ctx);

// `args`: the process arguments, the program name first; `clock` and `environment` the
// system ones (main builds them). Call once per process.
int daemon_main(std::span<const std::string> args, const types::Clock& clock, const types::Environment& environment,
                storage::Env& files);

// The three identity lines.
void print_banner();

// The checks recover-stalled-fork makes before the lock is taken: explicit network,
// explicit --datadir, --force, the directory itself and its lock file.
std::expected<void, types::Error> recover_prechecks(const Context& ctx, const RecoverStalledFork& args);

// Runs one subcommand once start-up has settled (and, but for banner, locked) the
// data directory.
std::expected<void, types::Error> run_command(const Context& ctx, const Commands& command);

}  // namespace quintaros::quintarosd_app
