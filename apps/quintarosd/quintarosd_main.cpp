// quintarosd: the full node daemon and its one-shot chain commands.
#include <malloc.h>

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
  // Threads that end (a load's readers and its recount, batches of checks) leave the free
  // top of their heaps resident: the allocator trims a heap top only above twice the
  // largest mapped block freed so far (one 1 MiB read buffer is enough), and malloc_trim
  // never trims another thread's heap top. A fixed threshold (which also keeps the
  // mapped-block threshold at its default) trims every heap top above 128 KiB as it is
  // freed.
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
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
