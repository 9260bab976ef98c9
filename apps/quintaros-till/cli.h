// The command line of quintaros-till: `--network` (before or after the subcommand), the
// three required program options before it, and one required subcommand with its own
// options after it.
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

namespace quintaros::till_app {

inline constexpr std::string_view kProgramName = "quintaros-till";
inline constexpr std::string_view kVersion = "2.0.1";
inline constexpr std::string_view kAbout = "View-only local Devnet till; no seed or spending commands";

struct AddressCommand {};
struct InvoiceCommand {
  std::string reference;
  uint64_t darks = 0;
  std::string description;
  std::optional<uint64_t> expires_in;
};
struct TillCommand {
  uint64_t confirmations = 10;
  bool json = false;
};
using Command = std::variant<AddressCommand, InvoiceCommand, TillCommand>;

struct Cli {
  std::string network = "devnet";  // checked by the start-up, not the parser
  std::filesystem::path datadir;
  std::filesystem::path view_key_file;
  std::string rpc;
  Command command;
};

using ParseExit = cli::ParseExit;

// `args` are the process arguments, the program name first.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

// A decimal number from 0 to 2^64 - 1, optionally after one "+"; nothing else.
std::optional<uint64_t> parse_u64_option(std::string_view text);

}  // namespace quintaros::till_app
