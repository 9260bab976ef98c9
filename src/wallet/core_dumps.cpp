/*
 * Shuts off core dumps in two steps, the size limit and then the dumpable flag, and stops at the
 * first that fails.
 */
#include "wallet/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace quintaros::wallet {

std::expected<void, types::Error> turn_core_dumps_off() {
  // Reads errno, so it must run directly after the failed call.
  auto failed = [] {
    return std::unexpected(
        types::Error(std::error_code(errno, std::system_category()).message()).context("cannot turn core dumps off"));
  };
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return failed();
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failed();
  return {};
}

}  // namespace quintaros::wallet
