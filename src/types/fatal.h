// Broken internal invariants. Bad input never reaches here: it is an error value.
#pragma once

#include <string_view>

namespace quintaros::types {

// Prints `message` to standard error and aborts. Only for states the code itself
// guarantees cannot happen; never for anything a peer, file or user can cause.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace quintaros::types
