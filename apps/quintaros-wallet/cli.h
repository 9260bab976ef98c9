// The command line of quintaros-wallet: four global options (before or after the
// subcommand) and one required subcommand.
//
// parse_cli never exits the process and never throws: help, version and parser errors
// come back as a ParseExit with what to print and the exit status (0 for help and
// version, 2 for every parser error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/parse_exit.h"
#include "types/network_id.h"

namespace quintaros::wallet_app {

inline constexpr std::string_view kProgramName = "quintaros-wallet";
inline constexpr std::string_view kVersion = "2.0.1";

struct About {};
struct Init {};
struct Address {};
struct ExportViewKey {};
struct Sync {};
struct Follow {};
struct Rescan {};
struct Balance {};
struct Outputs {};
struct Send {
  std::string to;
  uint64_t amount = 0;
  bool darks = false;
  uint64_t fee_darks = 100'000;
  std::string memo;
};
struct NodeStatus {};
struct VerifySupply {};
struct ProveOutput {
  std::string commit;
};
struct ExportReceipt {
  std::string txid;
};
struct VerifyReceipt {
  std::filesystem::path file;
};
struct Invoice {
  std::string reference;
  std::optional<uint64_t> darks;
  std::string description;
  std::optional<uint64_t> expires_in;  // seconds from now
};
struct Till {
  uint64_t confirmations = 10;
  bool json = false;
};

// In the order of the help listing.
using Commands = std::variant<About, Init, Address, ExportViewKey, Sync, Follow, Rescan, Balance, Outputs, Send,
                              NodeStatus, VerifySupply, ProveOutput, ExportReceipt, VerifyReceipt, Invoice, Till>;

struct Cli {
  std::optional<std::filesystem::path> datadir;
  types::NetworkId network = types::NetworkId::Devnet;
  std::string seed_file = "wallet.seed";
  std::optional<std::string> rpc;
  Commands command;
};

using ParseExit = cli::ParseExit;

// `args` are the process arguments, the program name first.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace quintaros::wallet_app
