// One JSON value of any shape, for the few places whose JSON has no record: the RPC
// envelope's "params" and "id", and a node's reply as a client first sees it.
//
//   auto v = JsonAny::parse(line);                     // or the parser's message
//   if (auto r = v->find("result")) use(r->dump());    // absent vs null kept apart
//   JsonAny params = JsonAny::object({{"from", 3}, {"limit", 128}});
//   auto doc = JsonAny::read(file_text, 128);          // a stored file: kind and place
//   if (doc && doc->is_array()) count = doc->size();
//
// A value is immutable; copies and members share one tree, so taking a member copies
// nothing. Objects hold their keys in ascending byte order, a repeated key keeping its
// last value; numbers are unsigned, signed or floating the way they read ("-0" is
// signed). Reading checks UTF-8 inside strings and skips a leading byte order mark.
// Records are read from and written to a value through types/json_value.h.
//
// Thread rules: a value may be read from several threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bytes.h"

namespace quintaros::types {

inline constexpr size_t kNoDepthLimit = std::numeric_limits<size_t>::max();

struct JsonAnyError {
  enum class Kind { TooDeep, Invalid };
  Kind kind = Kind::Invalid;
  // One line naming the fault with its line and column: "recursion limit exceeded at
  // line 1 column 129", "parse error at line 1, column 10: syntax error while parsing
  // value - invalid literal; last read: '...'" (a long token is cut, and says so).
  std::string message;
};

class JsonAny {
 public:
  JsonAny();  // null
  JsonAny(std::nullptr_t) : JsonAny() {}  // NOLINT: implicit, as a JSON literal
  JsonAny(bool v);                         // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonAny(I v) : JsonAny(std::in_place, v) {}  // NOLINT
  JsonAny(std::string_view text);             // NOLINT: a JSON string
  JsonAny(const char* text) : JsonAny(std::string_view(text)) {}  // NOLINT
  JsonAny(const std::string& text) : JsonAny(std::string_view(text)) {}  // NOLINT

  // An object of these members (a repeated name keeps the last).
  static JsonAny object(std::initializer_list<std::pair<std::string_view, JsonAny>> members);

  // JSON text as one value with only white space around it; otherwise the parser's
  // message, "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
  static std::expected<JsonAny, std::string> parse(std::string_view text);
  // The same reading for files and answers a program inspects: arrays and objects nested
  // more than `max_depth` deep are refused before anything is read (Kind::TooDeep), and
  // the message goes without the parser's tag.
  static std::expected<JsonAny, JsonAnyError> read(std::string_view text, size_t max_depth = kNoDepthLimit);
  static std::expected<JsonAny, JsonAnyError> read(ByteSpan text, size_t max_depth = kNoDepthLimit) {
    return read(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), max_depth);
  }

  // Compact text, keys in ascending byte order; bytes of a string that are no UTF-8
  // come out as U+FFFD.
  std::string dump() const;
  // The same with two blanks per level and a line per member or element.
  std::string dump_pretty() const;

  bool is_null() const;
  bool is_object() const;
  bool is_array() const;
  // Elements of an array, members of an object; 0 for anything else.
  size_t size() const;
  // The member `key` of an object; none when this is no object or has no such key.
  std::optional<JsonAny> find(std::string_view key) const;
  // An object's keys in ascending byte order, viewing the tree; none for another kind.
  std::vector<std::string_view> keys() const;
  // An array's element i < size().
  JsonAny element(size_t i) const;
  // The value as an integer that read without sign, fraction or exponent and fits 64 bits.
  std::optional<uint64_t> as_uint() const;
  // The value as a string.
  std::optional<std::string> as_string() const;

  friend bool operator==(const JsonAny& a, const JsonAny& b);

  // The node of the tree this value is, for the record readers and writers in
  // json_value.h, which know its type; `node` shares ownership of the whole tree.
  const void* node() const { return node_.get(); }
  explicit JsonAny(std::shared_ptr<const void> node) : node_(std::move(node)) {}

 private:
  template <std::integral I>
  JsonAny(std::in_place_t, I v) {
    if constexpr (std::is_signed_v<I>) *this = of_signed(static_cast<int64_t>(v));
    else *this = of_unsigned(static_cast<uint64_t>(v));
  }
  static JsonAny of_signed(int64_t v);
  static JsonAny of_unsigned(uint64_t v);

  std::shared_ptr<const void> node_;
};

}  // namespace quintaros::types
