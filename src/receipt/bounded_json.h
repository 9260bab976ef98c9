// JSON reading with the nesting limit applied to every value, skipped ones included.
//
// The shared reader counts the levels of the values it builds but walks skipped members
// without counting, so a member nobody reads could hide any depth. Documents that come
// from people (receipts, block files handed to the checker) are held to 127 levels
// throughout: the first bracket that opens level 128 fails with the reader's own
// "recursion limit exceeded" and its position, unless the reader would have failed
// earlier, in which case that earlier error is the answer. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "types/bytes.h"
#include "types/json_error.h"
#include "types/json_reader.h"

namespace quintaros::receipt {

inline constexpr size_t kMaxJsonDepth = 127;  // the outermost value is level 1

// The offset of the first '[' or '{' outside strings that opens level `limit` + 1.
std::optional<size_t> first_too_deep(types::ByteSpan text, size_t limit);

// The recursion-limit error placed at `offset`, as the reader places errors at the
// byte it looked at.
types::JsonError recursion_error(types::ByteSpan text, size_t offset);

template <class T>
std::expected<T, types::JsonError> from_json_depth_limited(types::ByteSpan text) {
  if (const std::optional<size_t> deep = first_too_deep(text, kMaxJsonDepth)) {
    // The reader streams, so on the bytes before the deep bracket it meets exactly the
    // errors it would meet on the whole text before reaching it; running out of input
    // is the one failure the cut itself causes.
    auto before = types::from_json<T>(text.first(*deep));
    if (!before && before.error().category != types::JsonError::Category::Eof) return std::unexpected(before.error());
    return std::unexpected(recursion_error(text, *deep));
  }
  return types::from_json<T>(text);
}

}  // namespace quintaros::receipt
