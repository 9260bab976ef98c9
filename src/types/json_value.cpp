#include "types/json_value.h"

#include <fmt/format.h>

namespace quintaros::types {

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "unit value";
    case T::boolean: return json_text::bool_value(v.get<bool>());
    case T::number_unsigned: return json_text::unsigned_value(v.get<uint64_t>());
    case T::number_integer: {
      int64_t i = v.get<int64_t>();
      return i >= 0 ? json_text::unsigned_value(static_cast<uint64_t>(i)) : json_text::signed_value(i);
    }
    case T::number_float: return json_text::float_value(v.get<double>());
    case T::string: return json_text::string_value(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
  }
  return "unit value";
}

std::string JsonTreeReader::record_length_message(size_t i, std::string_view name, size_t n) {
  return json_text::invalid_length(i, fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s"));
}

bool JsonTreeReader::fail(std::string msg) {
  if (!failed_) {
    failed_ = true;
    error_.category = JsonError::Category::Data;
    error_.message = std::move(msg);
  }
  return false;
}

bool JsonTreeReader::invalid_type(std::string_view prefix, std::string_view expected) {
  return fail(json_text::invalid_type(describe_json_value(*cur_), std::string(prefix) + std::string(expected)));
}

bool JsonTreeReader::check_surplus(size_t size, size_t used) {
  if (size <= used) return true;
  if (mode_ == Mode::kValue) return fail(json_text::invalid_length(size, "fewer elements in array"));
  return fail(json_text::invalid_length(size, fmt::format("{} element{} in sequence", used, used == 1 ? "" : "s")));
}

bool JsonTreeReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view name) {
  const nlohmann::json& v = *cur_;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t x = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    if (x > max) return fail(json_text::invalid_value(json_text::unsigned_value(x), name));
    out = x;
    return true;
  }
  if (v.is_number_integer()) return fail(json_text::invalid_value(json_text::signed_value(v.get<int64_t>()), name));
  return invalid_type(name);
}

bool JsonTreeReader::read_bool(bool& out) {
  if (!cur_->is_boolean()) return invalid_type("a boolean");
  out = cur_->get<bool>();
  return true;
}

bool JsonTreeReader::read_string(std::string& out) {
  if (!cur_->is_string()) return invalid_type("a string");
  out = cur_->get_ref<const std::string&>();
  return true;
}

bool JsonTreeReader::read_byte_array(std::span<uint8_t> out) {
  const nlohmann::json& node = *cur_;
  if (!node.is_array()) return invalid_type("an array of length ", std::to_string(out.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    if (i >= node.size()) return fail(json_text::invalid_length(i, fmt::format("an array of length {}", out.size())));
    cur_ = &node[i];
    bool ok = read_uint(out[i]);
    cur_ = &node;
    if (!ok) return false;
  }
  return check_surplus(node.size(), out.size());
}

bool JsonTreeReader::read_unit_variant(const EnumNames& names, size_t& index) {
  const nlohmann::json& node = *cur_;
  const nlohmann::json* value = nullptr;
  std::string_view name;
  if (node.is_string()) {
    name = node.get_ref<const std::string&>();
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
  if (value && !value->is_null()) {
    // Buffered content also takes an empty map as the unit value.
    bool empty_map = mode_ == Mode::kContent && value->is_object() && value->empty();
    if (!empty_map) return fail(json_text::invalid_type(describe_json_value(*value), "unit"));
  }
  index = found;
  return true;
}

}  // namespace quintaros::types
