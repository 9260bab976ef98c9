/*
 * Carries one invocation from raw arguments to an exit status. daemon_main parses the arguments,
 * gathers the settled values and borrowed pointers in a Context, and hands that Context to
 * recover_prechecks and run_command. Both report failure as a returned types::Error, which
 * daemon_main prints and turns into status 1. The handlers reach storage either through a
 * ChainStore or through bare StoreOptions, and both are built from the same three Context
 * pointers. The data-directory lock spans the whole of run_command, so a handler can count on
 * holding it.
 */
#include "quintarosd/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "quintarosd/chain_commands.h"
#include "quintarosd/mine_command.h"
#include "quintarosd/miner_key.h"
#include "quintarosd/run_command.h"
#include "quintarosd/snapshot_commands.h"
#include "storage/data_dir.h"
#include "storage/dirlock.h"
#include "types/fatal.h"
#include "types/log.h"

namespace quintaros::quintarosd_app {

namespace {

constexpr std::string_view kTarget = "quintarosd";

// Runs before logging is installed, which is why filter warnings go straight to stderr instead of
// through log_event. With no filter text in the environment the filter is parsed from "info".
types::LogSettings log_settings_from_environment(const types::Environment& environment) {
  types::LogSettings settings;
  settings.color = types::log_color_wanted(environment, ::isatty(STDOUT_FILENO) == 1);

  const auto filter_text = environment.text(types::kLogFilterVariable);
  auto parsed = types::parse_log_filter(filter_text.value_or("info"));
  for (const auto& warning : parsed.warnings) fmt::print(stderr, "{}\n", warning);
  settings.filter = std::move(parsed.filter);
  return settings;
}

}  // namespace

void print_banner() {
  fmt::print("QUINTAROSCOIN (TAVRO)\n");
  fmt::print("Money that refuses to snitch.\n");
  fmt::print("privacy=default \u00b7 premine=0 \u00b7 max_supply={} \u00b7 no_tail \u00b7 fee_burn=100%\n", 90000000);
}

// Returns the first failure, with the command-line checks ahead of those that touch the disk.
// run_command does not repeat these checks, so they must have passed before it is called for this
// subcommand.
std::expected<void, types::Error> recover_prechecks(const Context& ctx, const RecoverStalledFork& args) {
  if (!ctx.network_explicit) {
    return std::unexpected(types::Error("recover-stalled-fork requires an explicit --network (for example --network mainnet)"));
  }
  if (!ctx.datadir_given) {
    return std::unexpected(
        types::Error("recover-stalled-fork requires an explicit --datadir (the directory of the stalled node)"));
  }
  const std::string dir = storage::display_path(ctx.data_dir);
  if (!args.force) {
    return std::unexpected(types::Error(fmt::format(
        "recover-stalled-fork resets the chain in {} to a fresh genesis (the wallet is kept). Stop the node, then "
        "re-run with --force.",
        dir)));
  }
  struct stat st {};
  // lstat describes the link itself; stat would describe its target, and the symlink test below
  // could never be true.
  if (::lstat(storage::last_name_path(ctx.data_dir).c_str(), &st) != 0) {
    return std::unexpected(types::Error(std::error_code(errno, std::system_category()).message())
                               .context(fmt::format("--datadir {} does not exist", dir)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(types::Error(fmt::format("--datadir {} is a symlink; refusing to follow it", dir)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(types::Error(fmt::format("--datadir {} is not a directory", dir)));

  const auto lock_path = ctx.data_dir / storage::dirlock::kLockFileName;
  // A lock file that is not there yet passes: lstat fails, the condition is false and no error
  // results.
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        types::Error(fmt::format("{} is a symlink; refusing (lock acquisition would follow it)", storage::display_path(lock_path))));
  }
  return {};
}

// Tries the alternatives one by one; each branch returns, so at most one handler runs.
std::expected<void, types::Error> run_command(const Context& ctx, const Commands& command) {
  if (std::holds_alternative<Banner>(command)) {
    print_banner();
    return {};
  }
  if (std::holds_alternative<Path>(command)) {
    fmt::print("{}\n", storage::display_path(chain_file_path(*ctx.files, ctx.data_dir)));
    return {};
  }
  if (std::holds_alternative<Init>(command)) return init_command(chain_store(ctx), ctx.data_dir, ctx.network);
  if (std::holds_alternative<Status>(command)) return status_command(chain_store(ctx), ctx.data_dir, ctx.network);
  if (std::holds_alternative<Tip>(command)) return tip_command(chain_store(ctx), ctx.data_dir, ctx.network);
  // The seed path is resolved here because mine_command expects it ready to use: with data
  // directory /d, the default "miner.seed" becomes /d/miner.seed, while an absolute path stays as
  // given.
  if (const auto* mine = std::get_if<Mine>(&command)) {
    return mine_command(chain_store(ctx), *ctx.clock, ctx.data_dir, ctx.network, mine->blocks,
                        resolve_miner_seed_path(ctx.data_dir, mine->miner_seed));
  }
  if (const auto* run = std::get_if<Run>(&command)) return run_node(ctx.data_dir, ctx.network, *run, *ctx.clock, *ctx.environment, *ctx.files);
  const storage::StoreOptions options = store_options(ctx);
  if (const auto* c = std::get_if<ExportSnapshot>(&command)) {
    return export_snapshot_command(ctx.data_dir, ctx.network, c->out, options);
  }
  if (const auto* c = std::get_if<ImportSnapshot>(&command)) {
    return import_snapshot_command(ctx.data_dir, ctx.network, c->from, options);
  }
  if (const auto* c = std::get_if<ExportCheckpointSnapshot>(&command)) {
    return export_checkpoint_command(ctx.data_dir, ctx.network, c->out, options);
  }
  if (const auto* c = std::get_if<ImportCheckpointSnapshot>(&command)) {
    return import_checkpoint_command(ctx.data_dir, ctx.network, c->from, options);
  }
  if (std::holds_alternative<MigrateStorage>(command)) return migrate_storage_command(ctx.data_dir, options);
  if (std::holds_alternative<RecoverStalledFork>(command)) {
    return recover_stalled_fork_command(ctx.data_dir, ctx.network, options);
  }
  // Reached only when a type is added to Commands without a branch above; the holds_alternative
  // chain gives no compile-time warning of that.
  types::fatal(fmt::format("run_command: no handler for `{}`", command_name(command)));
}

// The options borrow the context's pointers, so the clock, environment and file system must
// outlive every store made from them.
storage::StoreOptions store_options(const Context& ctx) {
  storage::StoreOptions options;
  options.env = ctx.files;
  options.clock = ctx.clock;
  options.environment = ctx.environment;
  return options;
}

storage::ChainStore chain_store(const Context& ctx) { return storage::ChainStore(store_options(ctx)); }

int daemon_main(std::span<const std::string> args, const types::Clock& clock, const types::Environment& environment,
                storage::Env& files) {
  types::install_logging(log_settings_from_environment(environment));

  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  // Refers into `parsed`, which therefore has to stay alive and unmoved until the command has
  // finished.
  const Cli& cli = std::get<Cli>(parsed);

  Context ctx;
  ctx.clock = &clock;
  ctx.environment = &environment;
  ctx.files = &files;
  ctx.network = network_id(cli.network);
  // The parsed value cannot answer this: without the option cli.network is Devnet, the same as
  // after a typed "--network devnet". Hence the second look at the raw arguments.
  ctx.network_explicit = network_named_explicitly(args);
  ctx.datadir_given = cli.datadir.has_value();
  // The default directory depends on the network, so ctx.network must be set before this line.
  ctx.data_dir = cli.datadir ? *cli.datadir : storage::default_data_dir(ctx.network, environment);

  types::log_event(types::LogLevel::Debug, kTarget, "start-up",
                  {{"command", command_name(cli.command)},
                   {"network", ctx.network},
                   {"datadir", storage::display_path(ctx.data_dir)},
                   {"explicit_network", ctx.network_explicit}});

  // Starts out as success, so subcommands without prechecks pass both tests of `result` below.
  std::expected<void, types::Error> result;
  {
    std::optional<storage::dirlock::DirLock> lock;
    // A failed precheck skips the lock as well as the command: without --force, for example,
    // nothing is locked and the error is reported at the end with status 1.
    if (const auto* recover = std::get_if<RecoverStalledFork>(&cli.command)) {
      result = recover_prechecks(ctx, *recover);
    }
    if (result && !std::holds_alternative<Banner>(cli.command)) {
      auto acquired = storage::dirlock::acquire(ctx.data_dir);
      if (!acquired) {
        // The lock's text stands alone: it is the whole message for the user.
        fmt::print(stderr, "{}\n", acquired.error().to_string());
        return 1;
      }
      // `acquired` dies at the end of this if block; moving the lock into the outer optional keeps
      // it held while the command runs.
      lock.emplace(std::move(*acquired));
      types::log_event(types::LogLevel::Debug, kTarget, "data directory locked",
                      {{"lock", storage::display_path(lock->path())}, {"pid", ::getpid()}});
    }
    if (result) result = run_command(ctx, cli.command);
    // Flushed while the lock is still held, so this command's output is handed over before a
    // waiting process can start, and before any error text reaches stderr.
    std::fflush(stdout);
  }  // the lock is released before the report, so the next process may take it at once

  if (!result) {
    fmt::print(stderr, "{}\n", result.error().report());
    return 1;
  }
  return 0;
}

}  // namespace quintaros::quintarosd_app
