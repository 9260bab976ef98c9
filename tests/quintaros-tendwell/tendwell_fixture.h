// The real quintaros-tendwell (and quintarosd, to make chains for it) run as child
// processes with a private HOME, and data directories copied from one devnet chain that
// is mined once per test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quintaros::tendwell_app::test {

namespace fs = std::filesystem;
using quintaros::testing::Outcome;

inline std::string tool_path() { return std::string(QUINTAROS_BIN_DIR) + "/quintaros-tendwell"; }
inline std::string daemon_path() { return std::string(QUINTAROS_BIN_DIR) + "/quintarosd"; }

class ToolTest : public ::testing::Test {
 public:
  quintaros::testing::TempDir home;
  quintaros::testing::TempDir work;

  quintaros::testing::ProgramEnv env() const { return {{"HOME", home.path().string()}}; }
  Outcome tool(const std::vector<std::string>& args, const std::string& cwd = {}) const {
    return quintaros::testing::run_program(tool_path(), args, env(), std::chrono::seconds(120), cwd);
  }
  Outcome daemon(const std::vector<std::string>& args) const {
    return quintaros::testing::run_program(daemon_path(), args, env());
  }

  // A copy of a three-block devnet data directory ("blocks.bin" or, with `json`,
  // "blocks.jsonl", "chain-meta.json", "install-id"); no lock file, no seed.
  fs::path devnet_dir(const std::string& name, bool json = false) const {
    static quintaros::testing::TempDir cache;
    const fs::path source = cache.path() / (json ? "json" : "bin");
    if (!fs::exists(source / "chain-meta.json")) {
      fs::create_directories(source);
      if (json) quintaros::testing::write_file(source / "blocks.jsonl", "");
      const auto mined = quintaros::testing::run_program(
          daemon_path(), {"--datadir", source.string(), "mine", "--blocks", "3"}, env());
      EXPECT_EQ(mined.status, 0) << mined.err;
      fs::remove(source / ".quintaros-lock");
      fs::remove(source / "miner.seed");
    }
    const fs::path dir = work.path() / name;
    fs::copy(source, dir, fs::copy_options::recursive);
    return dir;
  }
};

}  // namespace quintaros::tendwell_app::test
