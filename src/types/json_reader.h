// The JSON text reader: records from JSON text in memory or from a byte stream.
//
//   auto sig = from_json<SchnorrSig>(text);        // std::expected<SchnorrSig, JsonError>
//   auto cfg = from_json_stream<GenesisConfig>(fd_stream);
//
// The text reader follows the reading rules of the record forms: objects with keys in any
// order (unknown keys skipped without building their values), or arrays of the field
// values in declared order; then only whitespace may follow ("trailing characters").
// Every message ends with " at line L column C", the column being the byte offset within
// the line counted from 1, at the point a strict streaming parser stands when it fails.
// Arrays and objects nest at most 127 deep ("recursion limit exceeded") anywhere in the
// text, skipped values included; skipped values are walked without recursion. Nothing
// is returned on failure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/bytes.h"
#include "types/detail/record_reading.h"
#include "types/io.h"
#include "types/json_error.h"
#include "types/record.h"

namespace quintaros::types {

class JsonAny;

namespace detail {
// A tagged value's other entries, buffered in text order until its tag has been read.
// Defined beside the buffered-content reader in json_value.h, which a program that reads
// internally tagged variants from text includes; nothing else here needs it.
struct JsonContent;
}  // namespace detail

// The byte-level parser: whitespace, strings, numbers, skipping, positions, errors.
// Errors are sticky: the first one is kept, later ones are dropped, which is what lets
// a container's closing bracket be consumed after a failure inside it, so that a failure
// without a position of its own is placed after the container.
class JsonTextParser {
 public:
  explicit JsonTextParser(ByteSpan text);
  explicit JsonTextParser(ByteStream& stream);
  JsonTextParser(const JsonTextParser&) = delete;
  JsonTextParser& operator=(const JsonTextParser&) = delete;

  bool failed() const { return failed_; }
  JsonError take_error() { return std::move(error_); }

  // Only whitespace may follow the value.
  bool finish();

 protected:
  struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  struct Pos {
    size_t line, column;
  };

  static constexpr int kEof = -1;

  int peek() {
    if (p_ < end_) {
      peeked_ = true;
      return *p_;
    }
    return peek_slow();
  }
  void eat() {
    ++p_;
    peeked_ = false;
  }
  int next() {
    if (p_ < end_) {
      peeked_ = false;
      return *p_++;
    }
    return next_slow();
  }
  int peek_or_null() {
    int c = peek();
    return c < 0 ? 0 : c;
  }
  int ws() {
    for (;;) {
      int c = peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        eat();
        continue;
      }
      return c;
    }
  }

  // All return false.
  bool error(std::string_view msg);       // at the position of the next unread byte
  bool peek_error(std::string_view msg);  // at the byte just looked at
  bool custom(std::string msg);           // no position yet: fix_position gives one
  void fix_position();

  // Bytes consumed from the start of the text (the next unread byte's offset).
  uint64_t offset() const { return index(); }

  bool enter();  // one more level of nesting
  void leave() { ++remaining_depth_; }

  bool parse_ident(const char* rest);
  bool parse_integer(bool positive, Number& n);
  // After the opening quote. The view lives until the next string is parsed.
  bool parse_str(std::string_view& out);
  bool ignore_value();
  // Describes the value ahead (consuming scalars) as an invalid type; always false.
  bool peek_invalid_type(std::string_view expected_prefix, std::string_view expected = {});
  bool parse_object_colon();
  bool end_seq();
  bool end_map();
  // 1: an element follows; 0: the closing bracket is next; -1: failed.
  int seq_next(bool& first);
  int map_next_key(bool& first, std::string_view& key);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view name);
  // A variant's name as a string; an unknown one fails right after it.
  bool read_variant_name(const EnumNames& names, size_t& index);
  // Any value, as buffered content: keys in text order, repeats kept, numbers as u64, i64
  // or f64 the way the number reads. Nests within the same limit as everything else.
  bool read_any(detail::JsonContent& out);
  // The same as a generic value: keys in ascending order, a repeated key keeping its
  // last value. Defined beside JsonAny (json_any.cpp).
  bool read_any_value(JsonAny& out);
  // The object or array of an internally tagged enumeration, up to its end: the tag's
  // variant and the other entries.
  bool buffer_tagged(const EnumNames& names, std::string_view tag, size_t& index, detail::JsonContent& content);

 private:
  int peek_slow();
  int next_slow();
  bool refill();
  uint64_t index() const { return window_start_ + static_cast<uint64_t>(p_ - begin_); }
  Pos position_of(uint64_t abs) const;
  Pos position() const;
  Pos peek_position() const;
  bool fail(JsonError::Category cat, std::string msg, std::optional<Pos> pos);
  bool parse_number(bool positive, uint64_t significand, Number& n);
  bool parse_long_integer(bool positive, uint64_t significand, Number& n);
  bool parse_decimal(bool positive, uint64_t significand, int exponent_before, Number& n);
  bool parse_decimal_overflow(bool positive, uint64_t significand, int exponent, Number& n);
  bool parse_exponent(bool positive, uint64_t significand, int starting_exp, Number& n);
  bool f64_from_parts(bool positive, uint64_t significand, int exponent, Number& n);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(uint16_t& n);
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool ignore_str();
  bool ignore_escape();
  void push_codepoint(uint32_t cp);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  ByteStream* stream_ = nullptr;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;      // absolute offset of begin_
  size_t lines_before_ = 0;        // newlines before begin_ (streams)
  uint64_t line_start_before_ = 0; // absolute start of the line begin_ is on (streams)
  bool peeked_ = false;
  bool at_eof_ = false;
  int remaining_depth_ = 128;
  std::string scratch_;
  std::string dropped_digits_;  // digits past the 64-bit significand of the number being read
  std::vector<uint8_t> skip_stack_;
  bool failed_ = false;
  bool error_has_pos_ = false;
  JsonError error_;
};

class JsonTextReader : public JsonTextParser {
 public:
  using JsonTextParser::JsonTextParser;

  template <class U>
  bool read_uint(U& v) {
    uint64_t x = 0;
    if (!read_unsigned(x, static_cast<U>(~U{0}), uint_name<U>())) return false;
    v = static_cast<U>(x);
    return true;
  }
  bool read_bool(bool& v);
  bool read_string(std::string& v);
  bool read_byte_array(std::span<uint8_t> out);
  bool read_byte_list(std::vector<uint8_t>& out) { return read_vector(out); }
  bool read_unit_variant(const EnumNames& names, size_t& index);

  // "name" for a unit variant, {"name": payload} for any variant; payload(index) reads the data.
  template <class F>
  bool read_variant(const EnumNames& names, uint64_t unit_mask, F&& payload) {
    int c = ws();
    if (c == '"') {
      size_t index = 0;
      if (!read_variant_name(names, index)) return false;
      if (index >= 64 || !((unit_mask >> index) & 1)) return custom(json_text::invalid_type("unit variant", "newtype variant"));
      return payload(index);
    }
    if (c == '{') {
      if (!enter()) return false;
      eat();
      size_t index = 0;
      bool ok = read_variant_name(names, index) && parse_object_colon();
      if (ok && index < 64 && ((unit_mask >> index) & 1)) ok = read_unit_value();
      if (ok) ok = payload(index);
      leave();
      if (!ok) return false;
      return end_variant();
    }
    if (c >= 0) return peek_error("expected value");
    return peek_error("EOF while parsing a value");
  }

  // payload(index, content_reader) reads the variant from the entries beside the tag.
  // `Content` is only named here so that its definition is needed where a tagged
  // variant is read, not by every reader of text.
  template <class F, class Content = detail::JsonContent>
  bool read_tagged_variant(const EnumNames& names, std::string_view tag, F&& payload) {
    size_t index = 0;
    Content content;
    if (!buffer_tagged(names, tag, index, content)) return false;
    typename Content::Reader r(content.value, Content::Reader::Mode::kContent);
    if (payload(index, r)) return true;
    return custom(r.take_error().message);
  }

  template <class T>
  bool read_optional(std::optional<T>& v) {
    if (ws() == 'n') {
      eat();
      if (!parse_ident("ull")) return false;
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read(*this, *v);
  }

  template <class T>
  bool read_vector(std::vector<T>& v) {
    int c = ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '[') return peek_invalid_type("a sequence");
    if (!enter()) return false;
    eat();
    v.clear();
    bool first = true;
    for (;;) {
      int r = seq_next(first);
      if (r <= 0) break;
      v.emplace_back();
      if (!Codec<T>::read(*this, v.back())) break;
    }
    leave();
    end_seq();
    fix_position();
    return !failed();
  }

  // An object's entries in turn; of two entries with one key the later is kept.
  template <class T>
  bool read_map(std::map<std::string, T>& m) {
    int c = ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '{') return peek_invalid_type("a map");
    if (!enter()) return false;
    eat();
    m.clear();
    bool first = true;
    for (;;) {
      std::string_view key_view;
      int r = map_next_key(first, key_view);
      if (r <= 0) break;
      std::string key(key_view);
      if (!parse_object_colon()) break;
      T value{};
      if (!Codec<T>::read(*this, value)) break;
      m.insert_or_assign(std::move(key), std::move(value));
    }
    leave();
    end_map();
    fix_position();
    return !failed();
  }

  template <class T, class D>
  bool read_record(T& out, const D& d) {
    int c = ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    auto read = [&](auto& member) { return Codec<std::decay_t<decltype(member)>>::read(*this, member); };
    auto report = [&](std::string msg) { return custom(std::move(msg)); };
    bool first = true;
    if (c == '[') {
      if (!enter()) return false;
      eat();
      detail::read_record_array(out, d, [&](size_t) { return seq_next(first); }, read, report);
      leave();
      end_seq();
      fix_position();
      return !failed();
    }
    if (c == '{') {
      if (!enter()) return false;
      eat();
      detail::read_record_object(
          out, d, [&](std::string_view& key) { return map_next_key(first, key); },
          [&] { return parse_object_colon() && ignore_value(); },
          [&](auto& member) { return parse_object_colon() && read(member); }, report);
      leave();
      end_map();
      fix_position();
      return !failed();
    }
    return peek_invalid_type("struct ", d.name);
  }

 private:
  bool read_unit_value();  // null
  bool end_variant();      // the closing brace of {"name": payload}
};

// JSON text held in memory, as text or as bytes.
template <class T>
std::expected<T, JsonError> from_json(ByteSpan text) {
  JsonTextReader r(text);
  T v{};
  if (Codec<T>::read(r, v) && r.finish()) return v;
  return std::unexpected(r.take_error());
}

template <class T>
std::expected<T, JsonError> from_json(std::string_view text) {
  return from_json<T>(as_bytes(text));
}

// JSON text read from a stream in chunks. A read failure of the stream is reported
// with the stream's own message.
template <class T>
std::expected<T, JsonError> from_json_stream(ByteStream& in) {
  JsonTextReader r(in);
  T v{};
  if (Codec<T>::read(r, v) && r.finish()) return v;
  return std::unexpected(r.take_error());
}

}  // namespace quintaros::types
