// Real daemons on 127.0.0.1: mining, signals, restarts and the RPC server's limits.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "support/process_fixture.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/pace.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;

struct NodeProcess : ::testing::Test {
  testing::TempDir work;
  fs::path datadir() const { return work.path() / "node"; }
};

// "mined block N hash=H" lines of a log: height -> hash.
std::map<uint64_t, std::string> mined_blocks(const std::string& log) {
  std::map<uint64_t, std::string> out;
  static const std::regex re("mined block ([0-9]+) hash=([0-9a-f]{64})");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out[std::stoull((*it)[1])] = (*it)[2];
  return out;
}

TEST_F(NodeProcess, MinedBlocksSurviveAStopAndARestart) {
  std::string last_tip;
  {
    DaemonProcess node(datadir(), {"--mine"});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    ASSERT_TRUE(wait_until([&] { return node.call("status").value("blocks", 0) >= 3; }, 60s)) << node.log();
    const auto status = node.call("status");
    EXPECT_EQ(status["mining"], true);
    EXPECT_GE(status["blocks_found"].get<uint64_t>(), 3u);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    const std::string log = node.log();
    EXPECT_NE(log.find("miner.......... "), std::string::npos);
    EXPECT_NE(log.find("node online \u2014 Ctrl+C to stop"), std::string::npos);
    EXPECT_NE(log.find("node shutdown completed"), std::string::npos);
    const auto mined = mined_blocks(log);
    ASSERT_FALSE(mined.empty());
    EXPECT_GE(mined.rbegin()->first + 1, status["blocks"].get<uint64_t>());
    last_tip = mined.rbegin()->second;
  }
  DaemonProcess again(datadir());
  ASSERT_TRUE(again.wait_for_rpc()) << again.log();
  const auto status = again.call("status");
  EXPECT_EQ(status["tip"], last_tip);
  EXPECT_EQ(status["loading"], false);
  EXPECT_EQ(status["mining"], false);
  EXPECT_EQ(again.stop(), 0);
}

// A file system of the test's own, small enough to fill (a tmpfs; needs root).
struct SmallDisk {
  explicit SmallDisk(fs::path at) : path(std::move(at)) {
    fs::create_directories(path);
    ok = ::geteuid() == 0 && std::system(("mount -t tmpfs -o size=16m tmpfs " + path.string()).c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok) (void)std::system(("umount -l " + path.string()).c_str());
  }
  // Fills what is left with one file; removing it gives the space back.
  void fill() const {
    (void)std::system(("dd if=/dev/zero of=" + (path / "filler").string() + " bs=64k >/dev/null 2>&1").c_str());
  }
  void free() const { fs::remove(path / "filler"); }
  fs::path path;
  bool ok = false;
};

// The disk fills under a mining node: mining holds with the save error in status, every
// failed save is logged at ERROR; when the space comes back the next save writes every
// block and mining resumes, and a stop while the disk is still full says how many blocks
// it could not save.
TEST_F(NodeProcess, AFullDiskHoldsMiningUntilTheChainIsSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  for (const bool space_returns : {true, false}) {
    SCOPED_TRACE(space_returns ? "space returns" : "stopped while full");
    SmallDisk disk(work.path() / (space_returns ? "a" : "b"));
    if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs";
    const fs::path dir = disk.path / "node";
    DaemonProcess node(dir, {"--mine"}, {{"QR_MINING_THREADS", "1"}});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    ASSERT_TRUE(wait_until([&] { return node.call("status").value("blocks", 0) >= 3; }, 60s)) << node.log();
    disk.fill();
    nlohmann::json held;
    ASSERT_TRUE(wait_until(
        [&] {
          held = node.call("status");
          // The hash rate is sampled once a second: the sample after the hold has begun
          // may still count the last hashes.
          return held.value("mining_idle", std::string()).starts_with("chain save failed: ") &&
                 held.value("hashrate", uint64_t{1}) == 0;
        },
        60s))
        << node.log();
    const std::string error = held["last_save_error"].get<std::string>();
    // It names the file the save stopped at (the chain file or its record).
    EXPECT_TRUE(error.find("blocks.bin") != std::string::npos || error.find("chain-meta.json") != std::string::npos)
        << error;
    EXPECT_TRUE(error.ends_with(": No space left on device (os error 28)")) << error;
    EXPECT_EQ(held["mining_idle"], "chain save failed: " + error);
    EXPECT_EQ(held["hashrate"], 0);
    EXPECT_TRUE(node.log_contains("ERROR") && node.log_contains("persist: " + error)) << node.log();
    const uint64_t held_at = held["blocks"].get<uint64_t>();

    if (space_returns) {
      disk.free();
      nlohmann::json resumed;
      ASSERT_TRUE(wait_until(
          [&] {
            resumed = node.call("status");
            return resumed["last_save_error"].is_null() && resumed.value("blocks", uint64_t{0}) > held_at;
          },
          90s))
          << node.log();
      EXPECT_EQ(resumed["mining_idle"], "");
      const uint64_t reported = node.call("status").value("blocks", uint64_t{0});
      EXPECT_EQ(node.stop(SIGTERM), 0) << node.log();
      const auto meta = nlohmann::json::parse(testing::read_file(dir / "chain-meta.json"));
      EXPECT_GE(meta["block_count"].get<uint64_t>(), reported);
    } else {
      // "status" names only what a save kept; the chain in memory, ahead of it, shows in
      // the page of its latest headers.
      const uint64_t durable = node.call("status").value("blocks", uint64_t{0});
      const uint64_t reported = node.call("get_headers").value("tip_height", uint64_t{0}) + 1;
      EXPECT_EQ(node.stop(SIGTERM), 1) << node.log();
      const auto meta = nlohmann::json::parse(testing::read_file(dir / "chain-meta.json"));
      const uint64_t saved = meta["block_count"].get<uint64_t>();
      EXPECT_LE(durable, saved) << "status named a block the chain file lacks";
      ASSERT_LT(saved, reported);
      EXPECT_LE(reported - saved, 2u) << "the miner went on after the failed save";
      EXPECT_TRUE(node.log_contains(fmt::format("chain not saved at shutdown, {} block(s) not in the chain file: ",
                                                reported - saved)))
          << node.log();
    }
  }
}

// SIGHUP is what a closed terminal sends to a foreground node.
TEST_F(NodeProcess, EveryStopSignalShutsDownInOrder) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    DaemonProcess node(datadir() / std::to_string(sig));
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(node.stop(sig), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quintaros::testing::paced(15s));
    EXPECT_TRUE(node.log_contains("received stop signal; closing node"));
    EXPECT_TRUE(node.log_contains("node shutdown completed")) << node.log();
    EXPECT_TRUE(fs::exists(datadir() / std::to_string(sig) / "peers.json"));
  }
}

TEST_F(NodeProcess, AKilledMinerRestartsOnAPrefixOfWhatItMined) {
  std::map<uint64_t, std::string> mined;
  {
    DaemonProcess node(datadir(), {"--mine"});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    ASSERT_TRUE(wait_until([&] { return mined_blocks(node.log()).size() >= 5; }, 60s)) << node.log();
    EXPECT_EQ(node.stop(SIGKILL), 128 + SIGKILL);
    mined = mined_blocks(node.log());
  }
  DaemonProcess again(datadir());
  ASSERT_TRUE(again.wait_for_rpc()) << again.log();
  // A kill can leave blocks past the validation record, which the restart replays in the
  // background; the supply is reported checked only once that is done.
  nlohmann::json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = again.call("status");
        return status.value("loading", true) == false;
      },
      60s))
      << again.log();
  // Each block is saved before its line is printed, so the kill may fall between the two:
  // every printed block is in the chain, and at most the unprinted next one after them.
  ASSERT_FALSE(mined.empty());
  const auto [last_printed, last_hash] = *mined.rbegin();
  const uint64_t height = status["tip_height"];
  ASSERT_GE(height, last_printed) << status.dump();
  EXPECT_LE(height, last_printed + 1) << status.dump();
  EXPECT_EQ(again.call("get_headers", {{"from", last_printed}, {"limit", 1}})["headers"][0]["hash"], last_hash);
  if (mined.contains(height)) {
    EXPECT_EQ(status["tip"], mined[height]);
  }
  EXPECT_EQ(status["supply_invariant_ok"], true) << status.dump();
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(NodeProcess, RpcConnectionLimitsAndMisbehavingClients) {
  DaemonProcess node(datadir());
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();

  // 32 live connections; the 33rd is closed at once without a byte.
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) {
    // The readiness probe's connection may still hold its slot for a moment after it
    // closed, so a refusal here is tried again.
    int fd = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          fd = connect_loopback(node.rpc_port());
          if (fd >= 0 && rpc_exchange(fd, "{\"method\":\"banner\"}\n") != "") return true;  // served: holds a slot
          if (fd >= 0) ::close(fd);
          return false;
        },
        10s))
        << "connection " << i;
    held.push_back(fd);
  }
  const int extra = connect_loopback(node.rpc_port());
  ASSERT_GE(extra, 0);
  EXPECT_EQ(rpc_exchange(extra, "{\"method\":\"banner\"}\n", 5s), "");
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(wait_until([&] { return !node.call("banner").is_null(); }, 5s));
  for (int fd : held) ::close(fd);

  // Half a line then silence; a line over the limit; a client gone before its answer;
  // an HTTP request line. The node serves the next client each time.
  const int half = connect_loopback(node.rpc_port());
  ASSERT_EQ(::send(half, "{\"method\"", 9, MSG_NOSIGNAL), 9);
  EXPECT_FALSE(node.call("status").is_null());

  const int big = connect_loopback(node.rpc_port());
  const std::string huge = "{\"method\":\"status\",\"x\":\"" + std::string(4'194'304, 'a') + "\"}\n";
  EXPECT_EQ(rpc_exchange(big, huge, 30s), R"({"result":null,"error":"request too large","id":null})");
  ::close(big);

  const int gone = connect_loopback(node.rpc_port());
  ASSERT_GT(::send(gone, "{\"method\":\"status\"}\n", 20, MSG_NOSIGNAL), 0);
  ::close(gone);

  const int web = connect_loopback(node.rpc_port());
  EXPECT_EQ(rpc_exchange(web, "POST / HTTP/1.1\r\nHost: x\r\n\r\n{\"method\":\"status\",\"id\":1}\n", 5s), "");
  ::close(web);

  const int plain = connect_loopback(node.rpc_port());
  auto reply = rpc_exchange(plain, "not json\n");
  EXPECT_TRUE(reply.starts_with(R"({"result":null,"error":"bad json: )")) << reply;
  EXPECT_NE(rpc_exchange(plain, "{\"method\":\"banner\",\"id\":2}\n"), "");  // still open
  ::close(plain);

  // The half line is closed 10 s after its first byte, without an answer.
  char c;
  pollfd p{half, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(quintaros::testing::paced(15s).count())), 1);
  EXPECT_EQ(::recv(half, &c, 1, 0), 0);
  ::close(half);

  EXPECT_FALSE(node.call("status").is_null());
  EXPECT_EQ(node.stop(), 0);
}

TEST_F(NodeProcess, AForeignChainLoadsInTheBackgroundWhileRpcAnswers) {
  const auto& chain = storage::test_support::devnet_chain(300);
  types::MapEnvironment env;
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = &types::system_clock();
  options.environment = &env;
  ASSERT_TRUE(storage::ChainStore(options).save(datadir(), chain));
  testing::write_file(datadir() / "install-id", std::string(64, 'e'));  // another installation's record

  DaemonProcess node(datadir());
  std::set<uint64_t> progress;
  std::set<uint64_t> totals;  // 0 until the replay has counted the file's blocks
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = node.call("status");
        if (s.is_null()) return false;
        if (s["loading"] == false) return true;
        progress.insert(s["blocks"].get<uint64_t>());
        totals.insert(s["load_total"].get<uint64_t>());
        EXPECT_EQ(s["tip"], chain.tip_hash().to_string());  // the record's validated tip
        return false;
      },
      60s))
      << node.log();
  EXPECT_FALSE(progress.empty());  // "status" answered while the replay ran
  EXPECT_TRUE(totals.contains(300)) << ::testing::PrintToString(totals);
  totals.erase(0);
  totals.erase(300);
  EXPECT_TRUE(totals.empty()) << ::testing::PrintToString(totals);
  const auto s = node.call("status");
  EXPECT_EQ(s["blocks"], 300);
  EXPECT_EQ(s["tip"], chain.tip_hash().to_string());
  EXPECT_EQ(s["supply_invariant_ok"], true);
  EXPECT_TRUE(node.log_contains("loading chain from disk"));
  EXPECT_TRUE(node.log_contains("chain ready (300 blocks, tip " + chain.tip_hash().to_string()));
  EXPECT_EQ(node.stop(), 0);
}

TEST_F(NodeProcess, TokenIsDemandedOfEveryRequest) {
  const std::string token(32, 'k');
  DaemonProcess node(datadir(), {}, {{"QR_RPC_TOKEN", token}});
  ASSERT_TRUE(wait_until([&] { return node.log_contains("rpc listening on"); }, 30s)) << node.log();
  auto denied = node.request({{"method", "status"}, {"id", 3}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->dump(), R"({"error":"unauthorized","id":3,"result":null})");
  auto allowed = node.request({{"method", "banner"}, {"auth", token}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ((*allowed)["error"], nullptr);
  EXPECT_EQ(node.stop(), 0);
}

TEST_F(NodeProcess, RefusedBindPolicyLeavesTheNodeRunning) {
  DaemonProcess node(datadir(), {"--rpc-listen", "0.0.0.0:1"});
  ASSERT_TRUE(wait_until([&] { return node.log_contains("node online"); }, 30s)) << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("rpc............ off \u2014 0.0.0.0:1 refused by the bind policy (see the error below)\n"),
            std::string::npos)
      << log;
  const auto refusal = log.find("refusing to bind RPC to non-loopback address 0.0.0.0:1");
  ASSERT_NE(refusal, std::string::npos) << log;
  EXPECT_LT(refusal, log.find("node online")) << log;  // told before the node says it is up
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.stop(), 0);
}

// A listener the start cannot bind, or a peer address no dial can use, ends the start
// before "node online" with the address and the option that fixes it.
TEST_F(NodeProcess, AStartThatCannotListenOrDialIsRefused) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const auto fix = [](const char* option) {
    return std::string(". Stop the program that holds it, or choose another address with ") + option + "\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {"RPC port taken",
       {"--rpc-listen", taken, "--listen", "127.0.0.1:0"},
       1,
       "Error: cannot listen for RPC on " + taken + ": Address already in use" + fix("--rpc-listen")},
      {"P2P port taken",
       {"--listen", taken, "--rpc-listen", "127.0.0.1:0"},
       1,
       "Error: cannot listen for P2P on " + taken + ": Address already in use (os error 98)" + fix("--listen")},
      {"gateway port taken",
       {"--mobile-listen", taken, "--listen", "127.0.0.1:0", "--rpc-listen", "127.0.0.1:0"},
       1,
       "Error: cannot listen for the light-client gateway on " + taken + ": Address already in use (os error 98)" +
           fix("--mobile-listen")},
  };
  const std::string program = std::string(QUINTAROS_BIN_DIR) + "/quintarosd";
  const quintaros::testing::ProgramEnv env = {{"HOME", work.path().string()},
                                              {"QUINTAROS_PEERS_URL", "off"},
                                              {"QUINTAROS_PROXY", "off"},
                                              {"NO_COLOR", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--network", "devnet", "--datadir", datadir().string(), "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto ran = quintaros::testing::run_program(program, args, env);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out.find("node online"), std::string::npos) << ran.out;
  }
  ::close(holder);

  // An address without a port is refused by the parser: nothing starts and the peer file
  // never holds it.
  const auto ran = quintaros::testing::run_program(
      program, {"--network", "devnet", "--datadir", (work.path() / "nonsense").string(), "run", "--connect", "nonsense"},
      env);
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("--connect: Value nonsense is not a peer address: write host:port"), std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(work.path() / "nonsense" / "peers.json"));
}

// A peer the operator named that cannot be reached is told at WARN, once and not at
// every retry; when the proxy is the only road, the warning names it.
TEST_F(NodeProcess, AnUnreachableConfiguredPeerIsToldAtWarn) {
  const uint16_t closed = free_port();
  const std::string peer = "127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"direct", {}, "cannot reach peer " + peer + ": "},
      {"proxy only",
       {{"QUINTAROS_PROXY", "127.0.0.1:" + std::to_string(closed)}, {"QUINTAROS_PRIVACY_LOCKDOWN", "1"}},
       "cannot reach peer " + peer + " through the proxy 127.0.0.1:" + std::to_string(closed) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess node(datadir() / c.name, {"--connect", peer}, c.env);
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    EXPECT_TRUE(wait_until([&] { return node.log_contains(c.warning); }, 30s)) << node.log();
    EXPECT_EQ(node.stop(), 0);
    const std::string log = node.log();
    EXPECT_EQ(log.find(c.warning), log.rfind(c.warning)) << log;  // the retries say nothing more
    EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
  }
}

// Colour codes are for a terminal: a log that goes to a file holds none, even with a
// terminal type and an empty NO_COLOR. A port 0 is logged as the port the system chose.
TEST_F(NodeProcess, ALogWrittenToAFileIsPlainText) {
  DaemonProcess node(datadir(), {"--listen", "127.0.0.1:0"}, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  EXPECT_EQ(node.stop(), 0);
  const std::string log = node.log();
  EXPECT_TRUE(log.find(" INFO ") != std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  static const std::regex bound("p2p listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, bound)) << log;
  EXPECT_NE(m[1].str(), "0");
}

}  // namespace
}  // namespace quintaros::node::test_support
