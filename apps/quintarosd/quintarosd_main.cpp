// quintarosd: the full node daemon and its one-shot chain commands.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quintarosd/commands.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"

int main(int argc, char** argv) {
  // A client or peer that hangs up must never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv, argv + argc);
    // The one place the process's own clock, environment and file system are built.
    const int status = quintaros::quintarosd_app::daemon_main(args, quintaros::types::system_clock(),
                                                          quintaros::types::system_environment(),
                                                          quintaros::storage::Env::posix());
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; an escape here is a bug, reported plainly.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
    return 1;
  }
}
