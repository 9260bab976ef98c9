// quintaros-wallet: the command-line wallet.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "wallet/core_dumps.h"

#include "quintaros-wallet/commands.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"

int main(int argc, char** argv) {
  // Before anything holds a secret.
  if (auto off = quintaros::wallet::turn_core_dumps_off(); !off) {
    std::fprintf(stderr, "%s\n", off.error().report().c_str());
    return 1;
  }
  try {
    std::vector<std::string> args(argv, argv + argc);
    // The one place the process's own environment, clock and file system are built.
    return quintaros::wallet_app::wallet_main(args, quintaros::types::system_environment(),
                                              quintaros::types::system_clock(), quintaros::storage::Env::posix(), {});
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; an escape here is a bug, reported plainly.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
    return 1;
  }
}
