/*
 * Turns parser outcomes and help requests into a ParseExit, so nothing here prints or ends the
 * process. Both functions report bad usage as status 2.
 */
#include "cli/app_support.h"

#include <fmt/format.h>

#include <sstream>

namespace quintaros::cli {

ParseExit parse_exit(CLI::App& app, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(e, out, err);
  // Any nonzero parser code is folded into 2, while 0 stays 0.
  return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
}

ParseExit help_exit(CLI::App& app, std::string_view program, std::span<const std::string> targets) {
  // The formatter directly: App::help would describe the help subcommand itself.
  const CLI::App* target = &app;
  std::string usage_name(program);
  for (const auto& name : targets) {
    CLI::App* next = nullptr;
    // Only the first name is looked up. "help" itself, or a second name such as "b" in "help a b",
    // leaves next null and is reported as unrecognized.
    if (target == &app && name != "help") {
      try {
        next = app.get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        next = nullptr;
      }
    }
    if (next == nullptr) {
      return ParseExit{
          2, "", fmt::format("error: unrecognized subcommand '{}'\nRun with --help for more information.\n", name)};
    }
    usage_name += " " + name;
    target = next;
  }
  return ParseExit{0, target->get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal), ""};
}

}  // namespace quintaros::cli
