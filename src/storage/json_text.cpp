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

// The reader quotes the token it stopped in, which for a cut text can be all of it: a
// message keeps only its first bytes (whole UTF-8 characters) and says it was cut.
std::string quote_short(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr size_t kKept = 48;
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos || !what.ends_with('\'')) return std::string(what);
  const size_t start = at + kLastRead.size();
  const std::string_view token = what.substr(start, what.size() - 1 - start);
  if (token.size() <= kKept) return std::string(what);
  size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}{}\u2026' ({} bytes)", what.substr(0, start), token.substr(0, cut), token.size());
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
    return std::unexpected(quote_short(what));
  }
}

bool is_json_uint(const nlohmann::json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

}  // namespace quintaros::storage
