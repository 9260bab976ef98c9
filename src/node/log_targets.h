// The log targets of the node's events.
#pragma once

#include <string_view>

namespace quintaros::node {

inline constexpr std::string_view kRuntimeTarget = "quintaros_node::runtime";
inline constexpr std::string_view kSessionTarget = "quintaros_node::session";
inline constexpr std::string_view kRpcTarget = "quintaros_node::rpc";

}  // namespace quintaros::node
