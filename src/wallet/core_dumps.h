// Keeps the secrets of a wallet or till process out of core dumps: an aborted run would
// otherwise leave its memory (the seed, the scan and spend secrets, the view key) in a
// core file on disk.
#pragma once

#include "types/error.h"

#include <expected>

namespace quintaros::wallet {

// Marks the process not dumpable (which also keeps other processes of the same user from
// reading its memory) and sets its core size limit, soft and hard, to 0. Call first in
// main. Errors: "cannot turn core dumps off: {}" with the system's error.
std::expected<void, types::Error> turn_core_dumps_off();

}  // namespace quintaros::wallet
