// The real `quintaros-wallet` program against a node: one run in a data
// directory of its own, with a clean environment, and the few readings the
// functional tests need from its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace quintaros::testing {

struct WalletProgram {
  std::filesystem::path datadir;
  std::string rpc;  // host:port of the node

  Outcome run(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60),
              const std::function<void(const std::string&)>& on_out = {}) const {
    std::vector<std::string> all = {"--network", "devnet", "--datadir", datadir.string(), "--rpc", rpc};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(std::string(QUINTAROS_BIN_DIR) + "/quintaros-wallet", all,
                       {{"NO_COLOR", "1"}, {"HOME", datadir.parent_path().string()}}, limit, {}, on_out);
  }
};

// The text after "<label>" on the first line that starts with it ("" when none
// does).
inline std::string field_of(const std::string& text, const std::string& label) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(label)) return line.substr(label.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace quintaros::testing
