// The command line of quintarosd: two global options, --datadir and --network (before
// or after the subcommand), and thirteen subcommands, one of which is required.
//
// Every option is long; its value is the next argument or follows "=" in the same
// argument, where "--opt=" gives the empty value. A flag takes no value ("--force=yes"
// is an error), a number is decimal digits only, and a path is never empty.
//
// parse_cli never exits the process and never throws: help, version and parser errors
// come back as a ParseExit holding what to print and the exit status (0 for help and
// version, 2 for every parser error), so that main and the tests treat them alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parse_exit.h"
#include "types/network_id.h"
#include "types/utf8.h"

namespace quintaros::quintarosd_app {

inline constexpr std::string_view kProgramName = "quintarosd";
inline constexpr std::string_view kVersion = "2.0.1";

// The --network values, in the order of NetworkId.
enum class Net : uint8_t { Mainnet, Testnet, Devnet };
types::NetworkId network_id(Net net);

// One type per subcommand; `kName` is its name as typed.
struct Banner {
  static constexpr std::string_view kName = "banner";
};
struct Init {
  static constexpr std::string_view kName = "init";
};
struct Status {
  static constexpr std::string_view kName = "status";
};
struct Tip {
  static constexpr std::string_view kName = "tip";
};
struct Path {
  static constexpr std::string_view kName = "path";
};
struct Mine {
  static constexpr std::string_view kName = "mine";
  uint32_t blocks = 1;
  std::filesystem::path miner_seed = "miner.seed";
};
struct Run {
  static constexpr std::string_view kName = "run";
  std::optional<std::string> listen;
  std::optional<std::string> rpc_listen;
  std::vector<std::string> connect;  // in the order given
  bool mine = false;
  std::filesystem::path miner_seed = "miner.seed";
  std::optional<std::string> proxy;
  std::optional<std::string> mobile_listen;
  bool introducer = false;
  bool prune = false;
  bool upnp = false;
};
struct ExportSnapshot {
  static constexpr std::string_view kName = "export-snapshot";
  std::filesystem::path out;
};
struct ExportCheckpointSnapshot {
  static constexpr std::string_view kName = "export-checkpoint-snapshot";
  std::filesystem::path out;
};
struct MigrateStorage {
  static constexpr std::string_view kName = "migrate-storage";
};
struct ImportSnapshot {
  static constexpr std::string_view kName = "import-snapshot";
  std::filesystem::path from;
};
struct ImportCheckpointSnapshot {
  static constexpr std::string_view kName = "import-checkpoint-snapshot";
  std::filesystem::path from;
};
struct RecoverStalledFork {
  static constexpr std::string_view kName = "recover-stalled-fork";
  bool force = false;
};

// In the order of the help listing.
using Commands = std::variant<Banner, Init, Status, Tip, Path, Mine, Run, ExportSnapshot, ExportCheckpointSnapshot,
                              MigrateStorage, ImportSnapshot, ImportCheckpointSnapshot, RecoverStalledFork>;

// The subcommand's name as typed ("export-snapshot").
std::string_view command_name(const Commands& command);

struct Cli {
  std::optional<std::filesystem::path> datadir;
  Net network = Net::Devnet;
  Commands command;
};

// The end of the process that the parser decided on.
using ParseExit = cli::ParseExit;

// `args` are the process arguments, the program name first.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

// True when an argument after the program name is exactly "--network" or begins with
// "--network=". Arguments that are not valid UTF-8 never match.
bool network_named_explicitly(std::span<const std::string> args);

using quintaros::types::is_valid_utf8;

}  // namespace quintaros::quintarosd_app
