// The run of one quintaros-wallet command: settle the data directory and the RPC
// address, open the wallet when the command needs it, run the command, and turn its
// result into the exit status and the "Error: ..." report.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "quintaros-wallet/cli.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::wallet_app {

struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The exit status: 0 done, 1 a failed command, 2 a command-line error.
// `files` is the file system the wallet is read and saved through.
int wallet_main(std::span<const std::string> args, const types::Environment& env, const types::Clock& clock,
                storage::Env& files, Io io);

// "127.0.0.1:" and the network's RPC port.
std::string default_rpc(types::NetworkId network);

}  // namespace quintaros::wallet_app
