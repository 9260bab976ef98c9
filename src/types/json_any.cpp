#include "types/json_any.h"

#include <nlohmann/json.hpp>

#include "types/json_reader.h"
#include "types/json_value.h"

namespace quintaros::types {

namespace {

JsonAny hold(nlohmann::json v) {
  return JsonAny(std::shared_ptr<const void>(std::make_shared<const nlohmann::json>(std::move(v))));
}

// Buffered content (keys in text order, repeats kept) as a plain value.
nlohmann::json plain(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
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
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

}  // namespace

JsonAny json_any(nlohmann::json value) { return hold(std::move(value)); }

const nlohmann::json& json_tree(const JsonAny& v) { return *static_cast<const nlohmann::json*>(v.node()); }

JsonAny::JsonAny() : JsonAny(hold(nullptr)) {}
JsonAny::JsonAny(bool v) : JsonAny(hold(v)) {}
JsonAny::JsonAny(std::string_view text) : JsonAny(hold(std::string(text))) {}
JsonAny JsonAny::of_signed(int64_t v) { return hold(v); }
JsonAny JsonAny::of_unsigned(uint64_t v) { return hold(v); }

JsonAny JsonAny::object(std::initializer_list<std::pair<std::string_view, JsonAny>> members) {
  nlohmann::json out = nlohmann::json::object();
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

std::string JsonAny::dump() const {
  return json_tree(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonAny::dump_pretty() const {
  return json_tree(*this).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool JsonAny::is_null() const { return json_tree(*this).is_null(); }
bool JsonAny::is_object() const { return json_tree(*this).is_object(); }

std::optional<JsonAny> JsonAny::find(std::string_view key) const {
  const nlohmann::json& v = json_tree(*this);
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  // The member shares the tree it is part of.
  return JsonAny(std::shared_ptr<const void>(node_, &*it));
}

std::optional<uint64_t> JsonAny::as_uint() const {
  const nlohmann::json& v = json_tree(*this);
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
  if (!read_any(v)) return false;
  out = hold(plain(v.value));
  return true;
}

bool operator==(const JsonAny& a, const JsonAny& b) { return json_tree(a) == json_tree(b); }

}  // namespace quintaros::types
