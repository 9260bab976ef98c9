// A generic JSON value read from text, for files and answers that are looked at member by
// member rather than read whole as one record: "chain-meta.json" when only its identity
// matters, a recovery journal, "peers.json", a peer directory's answer.
//
//   auto doc = GenericJson::parse(text, 128);
//   if (!doc) return doc.error().message;           // "parse error at line 1, column 2: ..."
//   if (doc->is_array()) count = doc->size();
//   auto meta = read_partial<MetaPeek>(*doc);         // the members that are there, typed
//
// Reading: one RFC 8259 value with only white space after it, UTF-8 checked inside
// strings, a leading byte order mark skipped, and (unless asked) no nesting limit. Of two
// members with one key the later is kept; objects list their keys in ascending byte
// order. A non-negative integer that fits 64 bits reads as unsigned, another integer that
// fits as signed ("-0" among them), any other number as floating point.
//
// Lifetimes: the values of one parse share its tree; a GenericJson is a cheap handle to a
// place in it and keeps the tree alive. Views it hands out live as long as the tree.
// Nothing is modified after the parse, so handles may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/bytes.h"
#include "types/json_partial.h"
#include "types/json_value.h"
#include "types/record.h"

namespace quintaros::types {

inline constexpr size_t kNoDepthLimit = std::numeric_limits<size_t>::max();

struct GenericJsonError {
  enum class Kind { TooDeep, Invalid };
  Kind kind = Kind::Invalid;
  // One line naming the fault with its line and column: "recursion limit exceeded at
  // line 1 column 129", "parse error at line 1, column 10: syntax error while parsing
  // value - invalid literal; last read: '...'" (a long token is cut, and says so).
  std::string message;
};

// The parse of GenericJson::parse as the bare tree, for the last code that still walks
// nlohmann values itself; new code holds a GenericJson.
std::expected<nlohmann::json, GenericJsonError> parse_json_tree(std::string_view text, size_t max_depth = kNoDepthLimit);

class GenericJson {
 public:
  // Arrays and objects nested more than `max_depth` deep are refused before anything is
  // read (Kind::TooDeep).
  static std::expected<GenericJson, GenericJsonError> parse(std::string_view text, size_t max_depth = kNoDepthLimit);
  static std::expected<GenericJson, GenericJsonError> parse(ByteSpan text, size_t max_depth = kNoDepthLimit) {
    return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), max_depth);
  }

  bool is_object() const { return at_->is_object(); }
  bool is_array() const { return at_->is_array(); }
  // Elements of an array, members of an object; 0 for anything else.
  size_t size() const;

  // An object's member; nothing for another key or another kind of value.
  std::optional<GenericJson> find(std::string_view key) const;
  // An object's keys in ascending byte order; nothing for another kind of value.
  std::vector<std::string_view> keys() const;
  // An array's element i < size().
  GenericJson element(size_t i) const;

  std::optional<std::string> as_string() const;
  // An integer read as unsigned (see the top): "-0" is not one.
  std::optional<uint64_t> as_uint() const;

  // Compact text, keys ascending; reads back as an equal value.
  std::string dump() const;
  bool operator==(const GenericJson& other) const { return *at_ == *other.at_; }

  // The place in the tree, for the record readers below.
  const nlohmann::json& tree() const { return *at_; }

 private:
  GenericJson(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* at)
      : root_(std::move(root)), at_(at) {}

  std::shared_ptr<const nlohmann::json> root_;
  const nlohmann::json* at_;
};

// The value as a record or other type with a Codec, by the generic-value reader's rules.
template <class T>
std::expected<T, JsonError> from_json_generic(const GenericJson& v) {
  return from_json_value<T>(v.tree());
}

// The members of a record that are there with a value of their type (see json_partial.h).
template <Described T, class... M>
Partial<T> read_partial(const GenericJson& v, M T::*... only) {
  return read_partial<T>(v.tree(), only...);
}

}  // namespace quintaros::types
