// One run of quintaros-till: parse the command line, pass the start-up checks, run the
// command, and turn its result into the exit status and the "Error: ..." report.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "quintaros-till/node_rpc.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::till_app {

// What a run reaches outside itself; main passes the real ones.
struct Seams {
  const types::Environment* env = nullptr;
  const types::Clock* clock = nullptr;
  storage::Env* files = nullptr;  // invoice creation
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  RpcLimits rpc_limits{};
  unsigned root_workers = 1;
};

// The exit status: 0 done (or help and version), 1 a failed command, 2 a command-line error.
int till_main(std::span<const std::string> args, const Seams& seams);

}  // namespace quintaros::till_app
