// Pieces every program's command line shares on top of the parser.
#pragma once

// The parser trips the null-dereference analysis inside its own string helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <span>
#include <string>
#include <string_view>

#include "cli/parse_exit.h"

namespace quintaros::cli {

// The parser's own exit codes differ by error kind; every program promises 2 for all of
// them and 0 for help and version.
ParseExit parse_exit(CLI::App& app, const CLI::ParseError& e);

// "help [SUBCOMMAND]": the help of the program or of the named subcommand, or exit 2 for
// a name that is not one of its subcommands.
ParseExit help_exit(CLI::App& app, std::string_view program, std::span<const std::string> targets);

}  // namespace quintaros::cli
