// quintaros-till: the view-only devnet checkout.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "wallet/core_dumps.h"

#include "quintaros-till/commands.h"
#include "types/processors.h"

int main(int argc, char** argv) {
  // Before anything holds a secret.
  if (auto off = quintaros::wallet::turn_core_dumps_off(); !off) {
    std::fprintf(stderr, "%s\n", off.error().report().c_str());
    return 1;
  }
  try {
    std::vector<std::string> args(argv, argv + argc);
    quintaros::till_app::Seams seams;
    seams.env = &quintaros::types::system_environment();
    seams.clock = &quintaros::types::system_clock();
    seams.files = &quintaros::storage::Env::posix();
    seams.root_workers = static_cast<unsigned>(quintaros::types::worker_count());
    return quintaros::till_app::till_main(args, seams);
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; an escape here is a bug, reported plainly.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
    return 1;
  }
}
