/*
 * Pins down the text-facing side of logging: how a filter string turns into thresholds per target,
 * how severity is weighed against them, when a field value is quoted, when colour is used, and
 * that a second install ends the process. The filter and colour tests walk tables, with a
 * SCOPED_TRACE per row so that a failure names its input. Installing sits in a death test because
 * it lasts for the whole process.
 */
#include "types/log.h"

#include <gtest/gtest.h>

#include <map>

namespace quintaros {
namespace {

TEST(LogFilter, DirectivesAndThresholds) {
  struct Case {
    std::string text;
    // Targets to look up with the level each must get; a target need not be named in the text.
    std::vector<std::pair<std::string, types::LogLevel>> thresholds;
    size_t warnings = 0;
  };
  // Blank text behaves like "info", but when only a target is named, other targets drop to Off. In
  // the five-part row "debug" applies and the other four parts each add a warning.
  const std::vector<Case> cases = {
      {"", {{"quintarosd", types::LogLevel::Info}, {"anything", types::LogLevel::Info}}},
      {"  ", {{"quintarosd", types::LogLevel::Info}}},
      {"info", {{"quintarosd", types::LogLevel::Info}}},
      {"WARN", {{"quintarosd", types::LogLevel::Warn}}},
      {"off", {{"quintarosd", types::LogLevel::Off}}},
      // A target directive alone covers only its target.
      {"quintarosd=debug", {{"quintarosd", types::LogLevel::Debug}, {"quintaros::node", types::LogLevel::Off}}},
      {"info,quintarosd=debug",
       {{"quintarosd", types::LogLevel::Debug}, {"quintarosd::run", types::LogLevel::Debug}, {"quintaros::p2p", types::LogLevel::Info}}},
      // The longest matching target decides, wherever it stands in the list.
      {"quintaros::node::runtime=trace,quintaros=warn,error",
       {{"quintaros::node::runtime", types::LogLevel::Trace},
        {"quintaros::node::rpc", types::LogLevel::Warn},
        {"other", types::LogLevel::Error}}},
      {"quintarosd", {{"quintarosd", types::LogLevel::Trace}, {"x", types::LogLevel::Off}}},
      {"debug,info", {{"x", types::LogLevel::Info}}},  // a later word overrides
      // Malformed directives are skipped; the rest apply.
      {"debug,bogus=loud,=info,a b,quintarosd=", {{"quintarosd", types::LogLevel::Debug}}, 4},
      {"foo==x,warn", {{"foo", types::LogLevel::Warn}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto parsed = types::parse_log_filter(c.text);
    EXPECT_EQ(parsed.warnings.size(), c.warnings);
    for (const auto& w : parsed.warnings) EXPECT_TRUE(w.starts_with("warning: ignoring log directive \"")) << w;
    for (const auto& [target, level] : c.thresholds) {
      SCOPED_TRACE(target);
      EXPECT_EQ(parsed.filter.threshold(target), level);
    }
  }
}

// A threshold lets its own level through as well as more severe ones; Off stops even Error.
TEST(LogFilter, EnabledComparesSeverity) {
  const auto filter = types::parse_log_filter("warn").filter;
  EXPECT_FALSE(filter.enabled(types::LogLevel::Info, "x"));
  EXPECT_TRUE(filter.enabled(types::LogLevel::Warn, "x"));
  EXPECT_TRUE(filter.enabled(types::LogLevel::Error, "x"));
  EXPECT_FALSE(types::parse_log_filter("off").filter.enabled(types::LogLevel::Error, "x"));
}

TEST(LogFields, QuotedOnlyWhereALineWouldBecomeAmbiguous) {
  EXPECT_EQ(types::format_log_fields({{"height", 12}, {"hash", "ab01"}, {"ok", true}}), " height=12 hash=ab01 ok=true");
  // A space, an empty value, a quote or newline, and an equals sign each force quotes. The newline
  // becomes an escape, so the output stays on one line.
  EXPECT_EQ(types::format_log_fields({{"dir", "/a b"}, {"empty", ""}, {"q", "say \"hi\"\n"}, {"eq", "a=b"}}),
            " dir=\"/a b\" empty=\"\" q=\"say \\\"hi\\\"\\n\" eq=\"a=b\"");
}

TEST(LogColor, OnlyATerminalThatShowsItGetsColour) {
  struct Case {
    const char* name;
    bool terminal;
    std::map<std::string, std::string, std::less<>> vars;
    bool color;
  };
  // Colour needs a terminal and a TERM that is neither empty nor "dumb". NO_COLOR counts only when
  // it is non-empty.
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm-256color"}}, true},
      {"terminal, empty NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {"terminal, NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"terminal, dumb", true, {{"TERM", "dumb"}}, false},
      {"terminal, no TERM", true, {}, false},
      {"terminal, empty TERM", true, {{"TERM", ""}}, false},
      {"file or pipe", false, {{"TERM", "xterm"}}, false},
      {"file or pipe, empty NO_COLOR", false, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(types::log_color_wanted(types::MapEnvironment(c.vars), c.terminal), c.color);
  }
}

// The statement runs in a child process, so the installs do not leak into other tests. Dying with
// a different message fails the test too.
TEST(LoggingDeathTest, InstallsOnceOnly) {
  EXPECT_DEATH(
      {
        types::install_logging({});
        types::install_logging({});
      },
      "Unable to install global subscriber");
}

}  // namespace
}  // namespace quintaros
