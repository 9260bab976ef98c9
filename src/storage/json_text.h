// The nesting limit of generic JSON read from files the programs inspect without a record
// type ("chain-meta.json" when its identity alone matters, "peers.json", a journal), which
// types::GenericJson::parse reads; and that parse as a bare tree for the RPC status probe,
// the one reader still walking the tree itself.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quintaros::storage {

inline constexpr size_t kJsonNestingLimit = 128;

// One JSON value, only white space after it, arrays and objects nested at most
// `max_depth` deep. The error is one line naming the fault and its line and column.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           size_t max_depth = kJsonNestingLimit);

// A non-negative integer written without fraction or exponent.
bool is_json_uint(const nlohmann::json& v);

}  // namespace quintaros::storage
