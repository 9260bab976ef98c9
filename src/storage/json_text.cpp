/*
 * Parses JSON text up to a nesting depth, reducing a failure to its message, and tests whether a
 * number is an integer of zero or more.
 */
#include "storage/json_text.h"

#include "types/json_generic.h"

namespace quintaros::storage {

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text, size_t max_depth) {
  auto tree = types::parse_json_tree(text, max_depth);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  return std::move(*tree);
}

bool is_json_uint(const nlohmann::json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

}  // namespace quintaros::storage
