/*
 * Writes one stderr line, then ends the process.
 */
#include "types/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace quintaros::types {

void fatal(std::string_view message) noexcept {
  // The precision bounds the read, since a view may lack a terminator.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quintaros::types
