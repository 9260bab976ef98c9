// The process-wide log: one plain-text line per event on standard output. Programs
// install it once; libraries that log (storage, peers, the node) only call log_event.
//
// An event is a fixed message from a target (the component that speaks, "quintarosd"
// for the front end) with named fields:
//
//   log_event(LogLevel::Info, "quintarosd", "heartbeat", {{"blocks", 12}, {"peers", 3}});
//
// prints
//
//   2025-01-02T03:04:05.678901Z  INFO quintarosd: heartbeat blocks=12 peers=3
//
// Which events are written is decided by a filter of directives, read from the
// "QUINTAROS_LOG" variable at start-up: a level ("warn"), or a target and a level
// ("quintaros::node::runtime=debug"); a target alone means every level. The directive
// whose target is the longest prefix of the event's target decides; a bare level covers
// targets that no target directive names; with neither, the event is dropped.
//
// Records that libraries write through spdlog's default logger land in the same log
// under the target "quintaros".
//
// Thread rules: install_logging runs once, in the main thread, before any other thread
// starts; log_event may be called from any thread afterwards (before installation it
// writes nothing).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/environment.h"

namespace quintaros::types {

// The filter variable's name.
inline constexpr std::string_view kLogFilterVariable = "QUINTAROS_LOG";

enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn" (or "warning"), "error", "off"; any letter case.
std::optional<LogLevel> log_level_from_name(std::string_view text);

struct LogDirective {
  std::string target;  // empty: the default for every target
  LogLevel level;      // the least severe level written
  bool operator==(const LogDirective&) const = default;
};

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

  // The least severe level written for `target`; Off when nothing covers it.
  LogLevel threshold(std::string_view target) const;
  bool enabled(LogLevel level, std::string_view target) const {
    return level != LogLevel::Off && level >= threshold(target);
  }
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

struct ParsedLogFilter {
  LogFilter filter;
  // One line per skipped directive, for standard error.
  std::vector<std::string> warnings;
};

// Reads a comma-separated list of directives leniently: a directive that does not parse
// is skipped with a warning and the others apply. An empty or blank text gives "info".
ParsedLogFilter parse_log_filter(std::string_view text);

struct LogSettings {
  LogFilter filter;
  bool color = true;  // ANSI colour around the level
};

// Whether log lines may carry colour codes: only on a terminal (`stream_is_terminal`)
// whose "TERM" is set and not "dumb", and never when "NO_COLOR" is set to a non-empty
// text. A file, a pipe or the journal gets plain lines whatever the variables say.
bool log_color_wanted(const types::Environment& env, bool stream_is_terminal);

// Installs the process-wide logger on standard output. A second call is a broken
// invariant ("Unable to install global subscriber").
void install_logging(const LogSettings& settings);

// A named field; the value is formatted with fmt when the field is made.
struct LogField {
  template <class T>
  LogField(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
  std::string_view key;
  std::string value;
};

bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The text an event's fields append to its message: " key=value" each, values with
// blanks, quotes or nothing in them quoted.
std::string format_log_fields(std::initializer_list<LogField> fields);

}  // namespace quintaros::types
