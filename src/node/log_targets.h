// The log targets of the node's events, and short forms for a line on one of them
// (the runtime target unless named).
#pragma once

#include <string_view>

#include "types/log.h"

namespace quintaros::node {

inline constexpr std::string_view kRuntimeTarget = "quintaros_node::runtime";
inline constexpr std::string_view kSessionTarget = "quintaros_node::session";
inline constexpr std::string_view kRpcTarget = "quintaros_node::rpc";

inline void log_debug(std::string_view text, std::string_view target = kRuntimeTarget) {
  types::log_event(types::LogLevel::Debug, target, text);
}
inline void log_info(std::string_view text, std::string_view target = kRuntimeTarget) {
  types::log_event(types::LogLevel::Info, target, text);
}
inline void log_warn(std::string_view text, std::string_view target = kRuntimeTarget) {
  types::log_event(types::LogLevel::Warn, target, text);
}

}  // namespace quintaros::node
