/*
 * Turns filter text into directives and writes the events that pass them to standard output
 * through spdlog. A filter from parse_log_filter goes by way of LogSettings into install_logging,
 * which builds one Registry and publishes its pointer last. From then on log_event loads that
 * pointer, asks the filter, joins message and fields into one line and hands it to the target's
 * logger, created on first use. The loggers share a single sink, so pattern and colour are set in
 * one place. Until the pointer is published, events are dropped.
 */
#include "types/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "types/fatal.h"

namespace quintaros::types {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty fails too, so "=debug" is skipped with a warning rather than read as a bare level.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Upper-case level names of a fixed width, so that messages line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The default branch keeps this text, so error and critical records both print as ERROR.
    std::string_view text = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The installed state: one sink shared by one logger per target.
struct Registry {
  // Read without the mutex by log_enabled and log_event, so it must not change once the registry
  // is published.
  LogFilter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  // Guards the map of loggers.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    // Records sent through spdlog's default logger bypass log_event, so this level is what applies
    // the filter to them.
    logger->set_level(to_spdlog(filter.threshold(target)));
    logger->flush_on(spdlog::level::trace);
    return logger;
  }

  // Lookup and creation share one lock, so two threads cannot both create a target's logger.
  // Entries are never removed: each distinct target adds one for good.
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(target);
    if (it != loggers.end()) return it->second;
    return loggers.emplace(std::string(target), make_logger(target)).first->second;
  }
};

std::atomic<Registry*> g_registry{nullptr};

bool needs_quotes(std::string_view v) {
  return v.empty() || std::any_of(v.begin(), v.end(), [](unsigned char c) { return c <= ' ' || c == '"' || c == '='; });
}

}  // namespace

std::optional<LogLevel> log_level_from_name(std::string_view text) {
  const std::string t = lower(text);
  if (t == "trace") return LogLevel::Trace;
  if (t == "debug") return LogLevel::Debug;
  if (t == "info") return LogLevel::Info;
  if (t == "warn" || t == "warning") return LogLevel::Warn;
  if (t == "error") return LogLevel::Error;
  if (t == "off") return LogLevel::Off;
  return std::nullopt;
}

// Matching is by plain text prefix: with "a=warn,a::b=debug" the target "a::b::c" gets Debug,
// "a::c" gets Warn, and "b" gets Off.
LogLevel LogFilter::threshold(std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    // Longest target wins; among equals the later directive, as a later word overrides.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::Off;
}

// Blank text means Info for all, but text of commas alone yields no directives, and such a filter
// drops every event.
ParsedLogFilter parse_log_filter(std::string_view text) {
  ParsedLogFilter out;
  std::vector<LogDirective> directives;
  if (trim(text).empty()) {
    out.filter = LogFilter({{"", LogLevel::Info}});
    return out;
  }
  size_t start = 0;
  // For "info,x=debug" (12 characters) start goes 0, 5, 13 and the loop ends. A trailing comma
  // gives one more pass with an empty word, which is skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view raw = text.substr(start, comma - start);
    const std::string_view word = trim(raw);
    start = comma + 1;
    if (word.empty()) continue;

    auto skip = [&](std::string_view why) {
      out.warnings.push_back(
          fmt::format("warning: ignoring log directive \"{}\" in {}: {}", word, kLogFilterVariable, why));
    };
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a target called "info" can only be named with a level, as
      // in "info=debug".
      if (auto level = log_level_from_name(word)) {
        directives.push_back({"", *level});
      } else if (valid_target(word)) {
        directives.push_back({std::string(word), LogLevel::Trace});
      } else {
        skip("not a level or a target");
      }
      continue;
    }
    const std::string_view target = trim(word.substr(0, eq));
    // Only the first '=' splits: "a=b=c" leaves "b=c", an unknown level.
    const std::string_view level_text = trim(word.substr(eq + 1));
    if (!valid_target(target)) {
      skip("not a valid target");
      continue;
    }
    auto level = log_level_from_name(level_text);
    if (!level) {
      skip("unknown level");
      continue;
    }
    directives.push_back({std::string(target), *level});
  }
  out.filter = LogFilter(std::move(directives));
  return out;
}

bool log_color_wanted(const types::Environment& env, bool stream_is_terminal) {
  if (!stream_is_terminal) return false;
  if (const auto no_color = env.text("NO_COLOR"); no_color && !no_color->empty()) return false;
  const auto term = env.text("TERM");
  return term && !term->empty() && *term != "dumb";
}

void install_logging(const LogSettings& settings) {
  static std::atomic<bool> installed{false};
  // The exchange tests and sets in one step, so only one caller can get past it.
  if (installed.exchange(true)) fatal("Unable to install global subscriber");

  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(settings.color ? spdlog::color_mode::always
                                                                                        : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before set_pattern, which compiles the pattern and looks up '*'
  // then. The literal Z is true because the formatter uses UTC.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));

  auto* registry = new Registry{settings.filter, sink, {}, {}};  // lives for the process
  spdlog::set_default_logger(registry->logger_for("quintaros"));
  // Release pairs with the acquire loads: a thread that sees the pointer also sees the filled
  // registry.
  g_registry.store(registry, std::memory_order_release);
}

// Lets callers avoid building fields for nothing, since a LogField formats its value before
// log_event consults the filter.
bool log_enabled(LogLevel level, std::string_view target) {
  const Registry* registry = g_registry.load(std::memory_order_acquire);
  return registry != nullptr && registry->filter.enabled(level, target);
}

// A value such as no "x" comes out as "no \"x\"", and an empty one as "".
std::string format_log_fields(std::initializer_list<LogField> fields) {
  std::string out;
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (!needs_quotes(f.value)) {
      out += f.value;
      continue;
    }
    out += '"';
    for (char c : f.value) {
      if (c == '"' || c == '\\') out += '\\';
      // A line break becomes two characters, which keeps the field on one line.
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr || !registry->filter.enabled(level, target)) return;
  const std::string line = fmt::format("{}{}", message, format_log_fields(fields));
  // The line is passed as an argument, not as the format, so braces in it print literally.
  registry->logger_for(target)->log(to_spdlog(level), "{}", line);
}

}  // namespace quintaros::types
