// The chain store's options for a benchmark: the program's file system, clock and
// environment. Header-only.
#pragma once

#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::bench {

inline storage::StoreOptions program_store_options() {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  return o;
}

}  // namespace quintaros::bench
