/*
 * Turns the argument list into a filled Cli or, when CLI11 stops the parse, into a ParseExit for
 * evidence_main to print and return. The three options write into a local Cli while parsing runs,
 * so it is handed back only after a parse that did not throw. The checks here stop at the form of
 * the text: whether the files open and whether the anchor is a hash comes later, in verify.
 */
#include "quintaros-receipt-evidence/cli.h"

// CLI11 trips the null-dereference analysis inside its own string helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <vector>

#include "cli/app_support.h"
#include "types/utf8.h"

namespace quintaros::receipt_evidence_app {

namespace {

CLI::Validator non_empty_path() {
  // CLI11 takes an empty string as acceptance and other text as the error message.
  return CLI::Validator(
      [](std::string& value) { return value.empty() ? std::string("an empty path names no file") : std::string(); }, "");
}

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) { return types::is_valid_utf8(value) ? std::string() : std::string("the value is not valid UTF-8"); },
      "");
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{"Verify a disclosed payment against an independently anchored block", std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  app.footer("Reads no environment variable and no network: everything it checks is in the receipt, the block and the anchor hash.");
  Cli cli;
  // Giving an option twice, as in --receipt a --receipt b, is an error instead of one value
  // silently winning.
  const auto once = CLI::MultiOptionPolicy::Throw;
  app.add_option("--receipt", cli.receipt, "Version 2 receipt JSON exported by the wallet")
      ->type_name("RECEIPT")
      ->required()
      ->multi_option_policy(once)
      ->check(non_empty_path());
  app.add_option("--block", cli.block, "One full JSON Block object, not a get_blocks array or an RPC wrapper")
      ->type_name("BLOCK")
      ->required()
      ->multi_option_policy(once)
      ->check(non_empty_path());
  app.add_option("--anchor", cli.anchor, "Exact block hash obtained separately from an independently verified chain")
      ->type_name("ANCHOR")
      ->required()
      ->multi_option_policy(once)
      ->check(utf8_text());

  std::vector<const char*> argv;
  // The pointers borrow from the caller's strings, which must outlive the parse. The first is the
  // program name, which CLI11 skips.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return cli::parse_exit(app, e);
  }
  return cli;
}

}  // namespace quintaros::receipt_evidence_app
