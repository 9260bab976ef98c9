/*
 * Builds the length error text, choosing the singular for one field: "with 1 element", otherwise
 * "elements".
 */
#include "types/detail/record_reading.h"

#include <fmt/format.h>

namespace quintaros::types::detail {

std::string record_length_message(size_t i, std::string_view name, size_t n) {
  return json_text::invalid_length(i, fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s"));
}

}  // namespace quintaros::types::detail
