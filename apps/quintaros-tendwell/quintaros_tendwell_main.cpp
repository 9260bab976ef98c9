// quintaros-tendwell: diagnose, verify and set up a QUINTAROSCOIN node.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quintaros-tendwell/tendwell.h"
#include "storage/env.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    const quintaros::tendwell_app::System system{quintaros::types::system_clock(), quintaros::types::system_environment(),
                                             quintaros::storage::Env::posix()};
    const int status = quintaros::tendwell_app::tendwell_main(args, system);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; an escape here is a bug, reported plainly.
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
}
