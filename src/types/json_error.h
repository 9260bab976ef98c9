// The one error value of every JSON reader, and the texts that describe offending values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quintaros::types {

struct JsonError {
  // What the caller may do next: Io and Eof can mean the input was cut short.
  enum class Category { Io, Syntax, Data, Eof };
  Category category = Category::Data;
  std::string message;  // one line, without the position
  size_t line = 0;      // 0: no position (generic-value and buffered-content readers)
  size_t column = 0;

  // "<message> at line L column C" when there is a position, else the message.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// Descriptions and messages shared by the readers.
namespace json_text {

std::string unsigned_value(uint64_t v);           // integer `7`
std::string signed_value(int64_t v);              // integer `-1`
std::string float_value(double v);                // floating point `1.5`
std::string string_value(std::string_view s);     // string "abc"
inline std::string bool_value(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown field `x`, expected one of `a`, `b`, `c`" ("expected `a`", "expected `a` or `b`",
// "there are no fields").
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or `b`").
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// A double as the messages show it: shortest round-trip digits, "1.5", "100.0", "1e300".
std::string message_float(double v);

}  // namespace json_text
}  // namespace quintaros::types
