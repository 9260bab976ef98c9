#include "node/rpc/params.h"

namespace quintaros::node::rpc {

std::optional<uint64_t> uint_param(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

const nlohmann::json& param(const nlohmann::json& params, std::string_view key) {
  static const nlohmann::json kNull = nullptr;
  if (!params.is_object()) return kNull;
  const auto it = params.find(key);
  return it == params.end() ? kNull : *it;
}

}  // namespace quintaros::node::rpc
