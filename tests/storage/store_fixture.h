// Chain stores for the tests: a fixed clock well after every fixture block (so no block
// is ever early) and an environment with no variable set, whatever the machine's.
#pragma once

#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::storage::test_support {

inline const types::ManualClock& test_clock() {
  static const types::ManualClock clock(2'000'000'000);
  return clock;
}

inline StoreOptions test_options(Env& env = Env::posix()) {
  static const types::MapEnvironment no_variables;
  StoreOptions o;
  o.env = &env;
  o.clock = &test_clock();
  o.environment = &no_variables;
  return o;
}

inline ChainStore test_store(Env& env = Env::posix()) { return ChainStore(test_options(env)); }

}  // namespace quintaros::storage::test_support
