/*
 * Walks an already parsed JSON tree to read scalars, byte arrays and enumeration variants, and
 * words the errors for values that do not fit. The cursor cur_ marks the value being read: code
 * that steps into an element moves it there and puts it back, since error texts describe whatever
 * it points at. Failure is a false return with the first message stored. For tagged enumerations,
 * split_tagged copies the entries beside the tag into a new ordered tree, which a second reader
 * then reads in the looser content mode.
 */
#include "types/json_value.h"

#include <fmt/format.h>

namespace quintaros::types {

namespace {

template <class Json>
std::string describe(const Json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "unit value";
    case T::boolean: return json_text::bool_value(v.template get<bool>());
    case T::number_unsigned: return json_text::unsigned_value(v.template get<uint64_t>());
    // A tree built from a signed int holds 7 as number_integer, while parsed text gives
    // number_unsigned; both must be described alike, so only negatives take the signed wording.
    case T::number_integer: {
      int64_t i = v.template get<int64_t>();
      return i >= 0 ? json_text::unsigned_value(static_cast<uint64_t>(i)) : json_text::signed_value(i);
    }
    case T::number_float: return json_text::float_value(v.template get<double>());
    case T::string: return json_text::string_value(v.template get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
  }
  return "unit value";
}

}  // namespace

// ordered_map is a vector of entries underneath; appending there keeps a repeated key,
// which the map's own insert would drop.
void append_content_entry(nlohmann::ordered_json& obj, const std::string& key, nlohmann::ordered_json value) {
  // obj must already be an object, even if empty: get_ref throws type_error for a null or any
  // other type.
  auto& entries = obj.get_ref<nlohmann::ordered_json::object_t&>();
  using Entries = nlohmann::ordered_json::object_t::Container;
  static_cast<Entries&>(entries).emplace_back(key, std::move(value));
}

std::string describe_json_value(const nlohmann::json& v) { return describe(v); }
std::string describe_json_value(const nlohmann::ordered_json& v) { return describe(v); }

template <class Json>
bool BasicJsonTreeReader<Json>::fail(std::string msg) {
  // An enclosing reader may report again on the way out; keeping the first message preserves the
  // innermost cause.
  if (!failed_) {
    failed_ = true;
    error_.category = JsonError::Category::Data;
    error_.message = std::move(msg);
  }
  return false;
}

template <class Json>
bool BasicJsonTreeReader<Json>::invalid_type(std::string_view prefix, std::string_view expected) {
  return fail(json_text::invalid_type(describe(*cur_), std::string(prefix) + std::string(expected)));
}

template <class Json>
bool BasicJsonTreeReader<Json>::check_surplus(size_t size, size_t used) {
  // Short arrays pass, because read_byte_array has rejected them before calling this. With size 3
  // and used 1, content mode reports length 3 against "1 element in sequence".
  if (size <= used) return true;
  if (mode_ == Mode::kValue) return fail(json_text::invalid_length(size, "fewer elements in array"));
  return fail(json_text::invalid_length(size, fmt::format("{} element{} in sequence", used, used == 1 ? "" : "s")));
}

template <class Json>
bool BasicJsonTreeReader<Json>::read_unsigned(uint64_t& out, uint64_t max, std::string_view name) {
  const Json& v = *cur_;
  // is_number_integer() is also true for unsigned values, so the unsigned test must come first:
  // get<int64_t>() would turn 2^63 negative.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0)) {
    uint64_t x = v.is_number_unsigned() ? v.template get<uint64_t>() : static_cast<uint64_t>(v.template get<int64_t>());
    if (x > max) return fail(json_text::invalid_value(json_text::unsigned_value(x), name));
    out = x;
    return true;
  }
  // Only negatives get this far, so -1 is an invalid value, whereas a float such as 7.0 falls
  // through to an invalid type.
  if (v.is_number_integer()) {
    return fail(json_text::invalid_value(json_text::signed_value(v.template get<int64_t>()), name));
  }
  return invalid_type(name);
}

template <class Json>
bool BasicJsonTreeReader<Json>::read_bool(bool& out) {
  if (!cur_->is_boolean()) return invalid_type("a boolean");
  out = cur_->template get<bool>();
  return true;
}

template <class Json>
bool BasicJsonTreeReader<Json>::read_string(std::string& out) {
  if (!cur_->is_string()) return invalid_type("a string");
  out = cur_->template get_ref<const std::string&>();
  return true;
}

template <class Json>
bool BasicJsonTreeReader<Json>::read_byte_array(std::span<uint8_t> out) {
  const Json& node = *cur_;
  if (!node.is_array()) return invalid_type("an array of length ", std::to_string(out.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    // At this point i equals the array's size: two elements read into four bytes stop at i = 2 and
    // report length 2. Bytes already written to out stay there.
    if (i >= node.size()) return fail(json_text::invalid_length(i, fmt::format("an array of length {}", out.size())));
    cur_ = &node[i];
    bool ok = read_uint(out[i]);
    // Restored even on failure, but only after read_uint, whose message describes the element
    // under cur_.
    cur_ = &node;
    if (!ok) return false;
  }
  return check_surplus(node.size(), out.size());
}

template <class Json>
bool BasicJsonTreeReader<Json>::locate_variant(const EnumNames& names, uint64_t unit_mask, size_t& index,
                                               const Json*& value) {
  const Json& node = *cur_;
  std::string_view name;
  value = nullptr;
  if (node.is_string()) {
    name = node.template get_ref<const std::string&>();
  } else if (node.is_object()) {
    if (node.size() != 1) return fail(json_text::invalid_value("map", "map with a single key"));
    name = node.begin().key();
    value = &node.begin().value();
  } else {
    return invalid_type("string or map");
  }
  size_t found = names.names.size();
  for (size_t i = 0; i < names.names.size(); ++i) {
    if (names.names[i] == name) found = i;
  }
  if (found == names.names.size()) return fail(json_text::unknown_variant(name, names.names));
  index = found;
  // Shifting a 64-bit mask by 64 or more is undefined, so indexes from 64 up count as having a
  // payload. With mask 5 (binary 101), indexes 0 and 2 are unit variants and 1 is not.
  const bool unit = found < 64 && ((unit_mask >> found) & 1);
  if (!unit) {
    if (!value) return fail(json_text::invalid_type("unit variant", "newtype variant"));
    return true;
  }
  if (value && !value->is_null()) {
    // Buffered content also takes an empty map as the unit value.
    bool empty_map = mode_ == Mode::kContent && value->is_object() && value->empty();
    if (!empty_map) return fail(json_text::invalid_type(describe(*value), "unit"));
  }
  // A null value makes read_variant leave cur_ on the whole node, so {"A": null} and "A" look the
  // same to the payload callback.
  value = nullptr;
  return true;
}

template <class Json>
bool BasicJsonTreeReader<Json>::variant_index(const EnumNames& names, const Json& name, size_t& index) {
  const size_t n = names.names.size();
  if (name.is_string()) {
    const std::string& s = name.template get_ref<const std::string&>();
    for (size_t i = 0; i < n; ++i) {
      if (names.names[i] == s) return index = i, true;
    }
    return fail(json_text::unknown_variant(s, names.names));
  }
  // Buffered content also names a variant by its index.
  if (mode_ == Mode::kContent && name.is_number_unsigned()) {
    // With n = 3, index 2 is accepted and 3 is refused. A number stored as signed does not enter
    // this branch, even when it is not negative.
    uint64_t i = name.template get<uint64_t>();
    if (i < n) return index = static_cast<size_t>(i), true;
    return fail(json_text::invalid_value(json_text::unsigned_value(i), fmt::format("variant index 0 <= i < {}", n)));
  }
  return fail(json_text::invalid_type(describe(name), "variant identifier"));
}

template <class Json>
bool BasicJsonTreeReader<Json>::split_tagged(const EnumNames& names, std::string_view tag, size_t& index,
                                             nlohmann::ordered_json& content) {
  const Json& node = *cur_;
  if (node.is_object()) {
    bool have_tag = false;
    // Starting from an empty object matters when the tag stands alone: the payload reader then
    // sees an object without fields, not null. With tag "t", {"t":"B","x":1} leaves {"x":1}.
    content = nlohmann::ordered_json::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() != tag) {
        append_content_entry(content, it.key(), nlohmann::ordered_json(it.value()));
        continue;
      }
      // Reached only with ordered_json input, since the std::map under nlohmann::json cannot hold
      // a key twice.
      if (have_tag) return fail(json_text::duplicate_field(tag));
      if (!variant_index(names, it.value(), index)) return false;
      have_tag = true;
    }
    if (!have_tag) return fail(json_text::missing_field(tag));
    return true;
  }
  if (node.is_array()) {
    if (node.empty()) return fail(json_text::missing_field(tag));
    if (!variant_index(names, node[0], index)) return false;
    content = nlohmann::ordered_json::array();
    // The tag must come first in an array: ["B",1,2] leaves [1,2], and ["B"] leaves [], the only
    // array read_tagged_unit accepts.
    for (size_t i = 1; i < node.size(); ++i) content.push_back(nlohmann::ordered_json(node[i]));
    return true;
  }
  return invalid_type("internally tagged enum ", names.type_name);
}

// The header declares these two instantiations extern, so the member definitions above are emitted
// here; a reader over another Json type would fail to link.
template class BasicJsonTreeReader<nlohmann::json>;
template class BasicJsonTreeReader<nlohmann::ordered_json>;

}  // namespace quintaros::types
