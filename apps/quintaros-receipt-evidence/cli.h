// The command line of quintaros-receipt-evidence: three required options, no
// positional arguments, no subcommands, no version option.
//
// parse_cli never exits the process and never throws: help and parser errors come back
// as a ParseExit with what to print and the exit status (0 for help, 2 for every
// parser error: a missing, unknown, repeated or empty option, an option without its
// value, an anchor that is not UTF-8).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/parse_exit.h"

namespace quintaros::receipt_evidence_app {

inline constexpr std::string_view kProgramName = "quintaros-receipt-evidence";
inline constexpr std::string_view kVersion = "2.0.1";

struct Cli {
  std::string receipt;  // path, as given
  std::string block;    // path, as given
  std::string anchor;   // text, checked later so that its error has the report's form
};

using ParseExit = cli::ParseExit;

// `args` are the process arguments, the program name first.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace quintaros::receipt_evidence_app
