// Records to and from a generic JSON value (nlohmann::json).
//
//   nlohmann::json v = to_json_value(result);                 // RPC results
//   auto req = from_json_value<Request>(v);                   // a value already parsed
//   auto msg = from_json_content<PeerPayload>(payload);        // content buffered after a tag
//   std::string text = to_json_dump(result);                  // the value's dump, unbuilt
//   auto tx = from_json_any<Transaction>(param);              // a JsonAny (json_any.h)
//
// Internally tagged enumerations read from a value buffer the entries beside the tag and
// read the payload from them as content, as the text reader does.
//
// nlohmann::json keeps object keys in a std::map, so a value dumps its keys in ascending
// byte order rather than declared order. The two readers differ only where the forms say
// they do: a surplus array element is "invalid length N, expected fewer elements in array"
// from a value and "invalid length N, expected K elements in sequence" from buffered content,
// and buffered content also reads an empty object as the unit value. Messages carry no
// position. Values are walked as they are; nothing is copied.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "types/detail/record_reading.h"
#include "types/json_any.h"
#include "types/json_error.h"
#include "types/json_writer.h"
#include "types/record.h"
#include "types/utf8.h"

namespace quintaros::types {

class JsonValueWriter {
 public:
  explicit JsonValueWriter(nlohmann::json& out) : slot_(&out) {}

  template <class U>
  void write_uint(U v) { *slot_ = static_cast<uint64_t>(v); }
  void write_bool(bool v) { *slot_ = v; }
  void write_string(std::string_view s) { *slot_ = std::string(s); }
  void write_byte_array(std::span<const uint8_t> b) { numbers(b); }
  void write_byte_list(std::span<const uint8_t> b) { numbers(b); }
  template <class T>
  void write_vector(const std::vector<T>& v) {
    nlohmann::json& arr = *slot_;
    arr = nlohmann::json::array();
    for (const T& e : v) {
      arr.push_back(nullptr);
      slot_ = &arr.back();
      Codec<T>::write(*this, e);
    }
    slot_ = &arr;
  }
  template <class T>
  void write_map(const std::map<std::string, T>& m) {
    nlohmann::json& obj = *slot_;
    obj = nlohmann::json::object();
    for (const auto& [k, v] : m) {
      slot_ = &obj[k];
      Codec<T>::write(*this, v);
    }
    slot_ = &obj;
  }
  template <class T>
  void write_optional(const std::optional<T>& v) {
    if (v) Codec<T>::write(*this, *v);
    else *slot_ = nullptr;
  }
  template <class T, class D>
  void write_record(const T& v, const D& d) {
    nlohmann::json& obj = *slot_;
    obj = nlohmann::json::object();
    for_each_field(d, [&](const auto& f, size_t) {
      if (f.omitted(v)) return;
      slot_ = &obj[std::string(f.name)];
      Codec<typename std::decay_t<decltype(f)>::Member>::write(*this, v.*f.member);
    });
    slot_ = &obj;
  }
  void write_unit_variant(const EnumNames& n, size_t index) { *slot_ = std::string(n.names[index]); }
  template <class T>
  void write_variant(const EnumNames& n, size_t index, const T& payload) {
    nlohmann::json& obj = *slot_;
    obj = nlohmann::json::object();
    slot_ = &obj[std::string(n.names[index])];
    Codec<T>::write(*this, payload);
    slot_ = &obj;
  }
  template <class T>
  void write_tagged_variant(const EnumNames& n, std::string_view tag, size_t index, const T& payload) {
    nlohmann::json& obj = *slot_;
    obj = nlohmann::json::object();
    if constexpr (!is_unit_variant_v<T>) {
      for_each_field(kDescription<T>, [&](const auto& f, size_t) {
        slot_ = &obj[std::string(f.name)];
        Codec<typename std::decay_t<decltype(f)>::Member>::write(*this, payload.*f.member);
      });
    }
    obj[std::string(tag)] = std::string(n.names[index]);
    slot_ = &obj;
  }

 private:
  void numbers(std::span<const uint8_t> b) {
    nlohmann::json arr = nlohmann::json::array();
    for (uint8_t x : b) arr.push_back(static_cast<uint64_t>(x));
    *slot_ = std::move(arr);
  }
  nlohmann::json* slot_;
};

// Reads a record from a parsed value, in the manner of a generic-value reader (kValue)
// or of a reader of buffered content (kContent). Generic values are nlohmann::json, whose
// objects iterate in ascending key order as a generic value's map does; buffered content
// is nlohmann::ordered_json holding keys in text order, a repeated key kept as a second
// entry so that "duplicate field" is still seen.
template <class Json>
class BasicJsonTreeReader {
 public:
  enum class Mode { kValue, kContent };
  BasicJsonTreeReader(const Json& root, Mode mode) : cur_(&root), mode_(mode) {}

  bool failed() const { return failed_; }
  JsonError take_error() { return std::move(error_); }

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
  bool read_unit_variant(const EnumNames& names, size_t& index) {
    return read_variant(names, ~uint64_t{0}, [&](size_t i) { return index = i, true; });
  }

  // A string (unit variants) or an object with one key naming the variant.
  template <class F>
  bool read_variant(const EnumNames& names, uint64_t unit_mask, F&& payload) {
    size_t index = 0;
    const Json* value = nullptr;
    if (!locate_variant(names, unit_mask, index, value)) return false;
    const Json* node = cur_;
    if (value) cur_ = value;
    bool ok = payload(index);
    cur_ = node;
    return ok;
  }

  // The entries beside the tag of a unit variant: an object's are skipped, whatever they
  // are, but an array must have held the tag alone ("expected 0 elements in sequence").
  bool read_tagged_unit() { return !cur_->is_array() || check_surplus(cur_->size(), 0); }

  // payload(index, content_reader) reads the variant from the other entries.
  template <class F>
  bool read_tagged_variant(const EnumNames& names, std::string_view tag, F&& payload) {
    size_t index = 0;
    nlohmann::ordered_json content;
    if (!split_tagged(names, tag, index, content)) return false;
    BasicJsonTreeReader<nlohmann::ordered_json> r(content, BasicJsonTreeReader<nlohmann::ordered_json>::Mode::kContent);
    if (payload(index, r)) return true;
    return fail(r.take_error().message);
  }

  template <class T>
  bool read_optional(std::optional<T>& v) {
    if (cur_->is_null()) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read(*this, *v);
  }

  template <class T>
  bool read_vector(std::vector<T>& v) {
    if (!cur_->is_array()) return invalid_type("a sequence");
    const Json& arr = *cur_;
    v.clear();
    v.reserve(arr.size());
    for (const auto& e : arr) {
      v.emplace_back();
      cur_ = &e;
      if (!Codec<T>::read(*this, v.back())) return false;
    }
    cur_ = &arr;
    return true;
  }

  // An object's entries in turn; a repeated key (buffered content) replaces the earlier.
  template <class T>
  bool read_map(std::map<std::string, T>& m) {
    if (!cur_->is_object()) return invalid_type("a map");
    const Json& obj = *cur_;
    m.clear();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      T value{};
      cur_ = &it.value();
      if (!Codec<T>::read(*this, value)) return false;
      m.insert_or_assign(it.key(), std::move(value));
    }
    cur_ = &obj;
    return true;
  }

  template <class T, class D>
  bool read_record(T& out, const D& d) {
    const Json& node = *cur_;
    auto read = [&](auto& member) { return Codec<std::decay_t<decltype(member)>>::read(*this, member); };
    auto report = [&](std::string msg) { return this->fail(std::move(msg)); };
    if (node.is_array()) {
      auto next = [&](size_t i) {
        if (i >= node.size()) return 0;
        cur_ = &node[i];
        return 1;
      };
      const bool ok = detail::read_record_array(out, d, next, read, report);
      cur_ = &node;
      if (!ok) return false;
      return check_surplus(node.size(), D::size);
    }
    if (node.is_object()) {
      // Only buffered content can hold a key twice.
      auto it = node.begin();
      const Json* value = nullptr;
      auto next_key = [&](std::string_view& key) {
        if (it == node.end()) return 0;
        key = it.key();
        value = &it.value();
        ++it;
        return 1;
      };
      auto read_value = [&](auto& member) {
        cur_ = value;
        const bool ok = read(member);
        cur_ = &node;
        return ok;
      };
      return detail::read_record_object(out, d, next_key, [] { return true; }, read_value, report);
    }
    return invalid_type("struct ", d.name);
  }

 private:
  bool fail(std::string msg);
  bool invalid_type(std::string_view prefix, std::string_view expected = {});
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view name);
  // After `used` elements of an array of `size` were read into a fixed shape.
  bool check_surplus(size_t size, size_t used);
  // The variant's index, and its value when given as an object (else null); a unit
  // variant's value is checked here.
  bool locate_variant(const EnumNames& names, uint64_t unit_mask, size_t& index, const Json*& value);
  // The tag's variant and the other entries (an object's, or an array's after the first).
  bool split_tagged(const EnumNames& names, std::string_view tag, size_t& index, nlohmann::ordered_json& content);
  bool variant_index(const EnumNames& names, const Json& name, size_t& index);

  const Json* cur_;
  Mode mode_;
  bool failed_ = false;
  JsonError error_;
};

extern template class BasicJsonTreeReader<nlohmann::json>;
extern template class BasicJsonTreeReader<nlohmann::ordered_json>;
using JsonTreeReader = BasicJsonTreeReader<nlohmann::json>;
using JsonContentReader = BasicJsonTreeReader<nlohmann::ordered_json>;

namespace detail {
struct JsonContent {
  using Reader = JsonContentReader;
  nlohmann::ordered_json value;
};
}  // namespace detail

// Appends an entry to a buffered object even when its key is already there.
void append_content_entry(nlohmann::ordered_json& obj, const std::string& key, nlohmann::ordered_json value);

// Describes a value as the "invalid type" messages do: integer `7`, string "x", map, ...
std::string describe_json_value(const nlohmann::json& v);
std::string describe_json_value(const nlohmann::ordered_json& v);

template <class T>
nlohmann::json to_json_value(const T& v) {
  nlohmann::json out;
  JsonValueWriter w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::expected<T, JsonError> from_json_value(const nlohmann::json& value) {
  JsonTreeReader r(value, JsonTreeReader::Mode::kValue);
  T v{};
  if (Codec<T>::read(r, v)) return v;
  return std::unexpected(r.take_error());
}

// A generic value and its tree: the tree of a value shares nothing with a new value.
JsonAny json_any(nlohmann::json value);
const nlohmann::json& json_tree(const JsonAny& v);

template <class T>
JsonAny to_json_any(const T& v) {
  return json_any(to_json_value(v));
}

// The compact text of to_json_value(v) as JsonAny::dump writes it, keys ascending: the
// record's own writer, unless a string holds bytes that are no UTF-8, which the value's
// dump replaces.
template <class T>
std::string to_json_dump(const T& v) {
  std::string text = to_json_ascending(v);
  if (is_valid_utf8(text)) return text;
  return to_json_any(v).dump();
}

template <class T>
std::expected<T, JsonError> from_json_any(const JsonAny& value) {
  return from_json_value<T>(json_tree(value));
}

template <class T>
std::expected<T, JsonError> from_json_content(const nlohmann::json& content) {
  JsonTreeReader r(content, JsonTreeReader::Mode::kContent);
  T v{};
  if (Codec<T>::read(r, v)) return v;
  return std::unexpected(r.take_error());
}

// Content buffered in text order (as the text reader's read_any gives it).
template <class T>
std::expected<T, JsonError> from_json_content(const nlohmann::ordered_json& content) {
  JsonContentReader r(content, JsonContentReader::Mode::kContent);
  T v{};
  if (Codec<T>::read(r, v)) return v;
  return std::unexpected(r.take_error());
}

}  // namespace quintaros::types
