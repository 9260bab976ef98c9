#include "storage/json_text.h"

#include <fmt/format.h>

namespace quintaros::storage {

namespace {

// The deepest bracket nesting of the text, strings skipped; with the line and column of
// the first bracket past `limit` (0 when none).
struct Depth {
  size_t line = 0;
  size_t column = 0;
};

Depth too_deep(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t line = 1;
  size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return {line, column};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text, size_t max_depth) {
  if (const auto deep = too_deep(text, max_depth); deep.line != 0) {
    return std::unexpected(fmt::format("recursion limit exceeded at line {} column {}", deep.line, deep.column));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
    std::string_view what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return std::unexpected(std::string(what));
  }
}

bool is_json_uint(const nlohmann::json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

}  // namespace quintaros::storage
