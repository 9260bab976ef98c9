/*
 * Looks up one member of a request's parameters, giving an unsuitable number as absent and a
 * missing member as null.
 */
#include "node/rpc/params.h"

namespace quintaros::node::rpc {

std::optional<uint64_t> uint_param(const types::JsonAny& params, std::string_view key) {
  const auto member = params.find(key);
  return member ? member->as_uint() : std::nullopt;
}

types::JsonAny param(const types::JsonAny& params, std::string_view key) { return params.find(key).value_or(nullptr); }

}  // namespace quintaros::node::rpc
