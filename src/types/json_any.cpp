/*
 * Keeps an nlohmann JSON tree behind a type-erased shared pointer. Values built or parsed here are
 * wrapped by hold(), and json_tree() casts the pointer back for the accessors. Members and
 * elements are pointers into the same tree that share its ownership, so the root lives as long as
 * one of them does. read() adds a depth check in front of parse() and shortens the parser's
 * message.
 */
#include "types/json_any.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "types/fatal.h"
#include "types/json_reader.h"
#include "types/json_value.h"

namespace quintaros::types {

namespace {

// The pointee must be exactly an nlohmann::json, since json_tree() casts the void pointer back
// without a check.
JsonAny hold(nlohmann::json v) {
  return JsonAny(std::shared_ptr<const void>(std::make_shared<const nlohmann::json>(std::move(v))));
}

// Buffered content (keys in text order, repeats kept) as a plain value.
nlohmann::json plain(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Assigning by key makes a repeated key keep its last value: {"a":1,"a":2} becomes {"a":2}.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plain(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(plain(e));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned numbers, and
  // reading those as int64_t would spoil values above its maximum.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// The line and column of the first bracket past `limit` outside strings, or nothing.
struct Place {
  size_t line = 0;
  size_t column = 0;
};

std::optional<Place> too_deep(std::string_view text, size_t limit) {
  size_t depth = 0;
  Place at{1, 0};
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    ++at.column;
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    }
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 guard keeps a stray closing bracket from wrapping the unsigned counter; the
      // parser is left to report it.
      --depth;
    }
  }
  return std::nullopt;
}

// The parser quotes the token it stopped in, which for a cut text can be all of it: a
// message keeps only its first bytes (whole UTF-8 characters) and says it was cut.
std::string quote_short(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr size_t kKept = 48;
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos || !what.ends_with('\'')) return std::string(what);
  const size_t start = at + kLastRead.size();
  const std::string_view token = what.substr(start, what.size() - 1 - start);
  if (token.size() <= kKept) return std::string(what);
  // token[cut] is the first byte to be dropped. If it is a continuation byte, the cut moves back
  // to the start of that character: a two-byte character at 47 and 48 moves it from 48 to 47.
  size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}{}\u2026' ({} bytes)", what.substr(0, start), token.substr(0, cut), token.size());
}

}  // namespace

JsonAny json_any(nlohmann::json value) { return hold(std::move(value)); }

// The reference points into the shared tree, so it must not outlive the last value holding that
// tree.
const nlohmann::json& json_tree(const JsonAny& v) { return *static_cast<const nlohmann::json*>(v.node()); }

JsonAny::JsonAny() : JsonAny(hold(nullptr)) {}
JsonAny::JsonAny(bool v) : JsonAny(hold(v)) {}
JsonAny::JsonAny(std::string_view text) : JsonAny(hold(std::string(text))) {}
// The number is stored as signed even when it is positive, which as_uint() takes into account.
JsonAny JsonAny::of_signed(int64_t v) { return hold(v); }
JsonAny JsonAny::of_unsigned(uint64_t v) { return hold(v); }

JsonAny JsonAny::object(std::initializer_list<std::pair<std::string_view, JsonAny>> members) {
  nlohmann::json out = nlohmann::json::object();
  // Each member's tree is copied into the new object, which then shares nothing with the
  // arguments.
  for (const auto& [name, value] : members) out[std::string(name)] = json_tree(value);
  return hold(std::move(out));
}

std::expected<JsonAny, std::string> JsonAny::parse(std::string_view text) {
  try {
    return hold(nlohmann::json::parse(text.begin(), text.end()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<JsonAny, JsonAnyError> JsonAny::read(std::string_view text, size_t max_depth) {
  // The scan comes before parsing, so text nested too deeply is refused as TooDeep without a tree
  // being built, even if it has a syntax error further on.
  if (max_depth != kNoDepthLimit) {
    if (const auto deep = too_deep(text, max_depth)) {
      return std::unexpected(JsonAnyError{JsonAnyError::Kind::TooDeep,
                                          fmt::format("recursion limit exceeded at line {} column {}", deep->line, deep->column)});
    }
  }
  auto value = parse(text);
  if (value) return std::move(*value);
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
  std::string_view what = value.error();
  // Only the leading tag is removed, up to the first "] "; the line and column after it stay in
  // the message.
  if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::unexpected(JsonAnyError{JsonAnyError::Kind::Invalid, quote_short(what)});
}

std::string JsonAny::dump() const {
  // The replace handler is needed because a string passed to a constructor is not checked for
  // UTF-8, and the default handler would throw on bad bytes. An indent of -1 puts everything on
  // one line.
  return json_tree(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonAny::dump_pretty() const {
  return json_tree(*this).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool JsonAny::is_null() const { return json_tree(*this).is_null(); }
bool JsonAny::is_object() const { return json_tree(*this).is_object(); }
bool JsonAny::is_array() const { return json_tree(*this).is_array(); }

size_t JsonAny::size() const {
  const nlohmann::json& v = json_tree(*this);
  return v.is_array() || v.is_object() ? v.size() : 0;
}

std::optional<JsonAny> JsonAny::find(std::string_view key) const {
  const nlohmann::json& v = json_tree(*this);
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  // The member shares the tree it is part of.
  return JsonAny(std::shared_ptr<const void>(node_, &*it));
}

std::vector<std::string_view> JsonAny::keys() const {
  const nlohmann::json& v = json_tree(*this);
  std::vector<std::string_view> out;
  if (!v.is_object()) return out;
  // The views point at the keys inside the tree and hold no ownership, so some value sharing the
  // tree must outlive them.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key());
  return out;
}

JsonAny JsonAny::element(size_t i) const {
  const nlohmann::json& v = json_tree(*this);
  // The const operator[] does not check its index, so this test has to come first.
  if (!v.is_array() || i >= v.size()) fatal("json: element past the end of an array");
  return JsonAny(std::shared_ptr<const void>(node_, &v[i]));
}

std::optional<uint64_t> JsonAny::as_uint() const {
  const nlohmann::json& v = json_tree(*this);
  // Looks at how the number is stored, not at its value: a parsed 7 is unsigned, but JsonAny(7)
  // made from an int is held as signed and gives nothing.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

std::optional<std::string> JsonAny::as_string() const {
  const nlohmann::json& v = json_tree(*this);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool JsonTextParser::read_any_value(JsonAny& out) {
  detail::JsonContent v;
  // On failure `out` keeps its previous value.
  if (!read_any(v)) return false;
  out = hold(plain(v.value));
  return true;
}

// Compares contents, not node addresses; numbers compare by value, so a signed 3 equals an
// unsigned 3.
bool operator==(const JsonAny& a, const JsonAny& b) { return json_tree(a) == json_tree(b); }

}  // namespace quintaros::types
