// Real `quintarosd run` processes for functional tests: each on free 127.0.0.1 ports
// with its own data directory and HOME, no proxy, no peer directory and few mining
// threads, talked to over RPC and stopped by signal.
//
//   DaemonProcess node(dir.path(), {"--mine"});
//   ASSERT_TRUE(node.wait_for_rpc());
//   auto status = node.call("status");          // the "result" object
//   EXPECT_EQ(node.stop(), 0);                  // SIGTERM, exit status
//   EXPECT_TRUE(node.log_contains("node shutdown completed"));
//   node.restart({"--connect", other.p2p_addr()});  // same directory and ports
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quintaros::node::test_support {

using namespace std::chrono_literals;

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_port();

// Waits until `done` answers true, looking every 20 ms; false at the deadline. `limit`
// is time on an idle machine: it stretches while the machine runs slower (support/pace.h),
// and so does every other limit of this harness.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// One TCP connection to 127.0.0.1:port (-1 when refused).
int connect_loopback(uint16_t port);
// Sends one line and reads one reply line (empty when the connection closed first).
std::string rpc_exchange(int fd, const std::string& line, std::chrono::milliseconds limit = 10s);

// P2P and RPC ports a node keeps across restarts, so that its peers' --connect stays
// right. Taken below the kernel's ephemeral range: no outgoing connection can hold one
// while its node is down.
struct FixedPorts {
  uint16_t p2p = 0;
  uint16_t rpc = 0;
};
// Two ports that were free a moment ago, drawn at random below the ephemeral range.
FixedPorts reserve_fixed_ports();

class DaemonProcess {
 public:
  // Starts `quintarosd --network devnet --datadir <datadir> run --listen ... --rpc-listen
  // ... <args>` (the harness's --listen and --rpc-listen only when `args` names none) with HOME in `datadir`'s parent, QUINTAROS_PEERS_URL=off,
  // QUINTAROS_PROXY=off, QR_MINING_THREADS=1 and NO_COLOR=1, plus `env`.
  DaemonProcess(std::filesystem::path datadir, std::vector<std::string> args = {},
                std::map<std::string, std::string> env = {});
  // The same on `ports` (for a node restarted on its old addresses).
  DaemonProcess(FixedPorts ports, std::filesystem::path datadir, std::vector<std::string> args = {},
                std::map<std::string, std::string> env = {});
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  // Kills a process still running.
  ~DaemonProcess();

  // Starts the daemon again after it ended, on the same data directory and ports, with
  // new `args` and `env` (as the constructor takes them): peers that know its address
  // find it again. Its output is appended to the same log.
  void restart(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {});

  uint16_t rpc_port() const { return rpc_port_; }
  // The P2P port of the harness's --listen (unused when the test passes its own).
  uint16_t p2p_port() const { return p2p_port_; }
  // "127.0.0.1:<p2p port>", for another node's --connect.
  std::string p2p_addr() const { return "127.0.0.1:" + std::to_string(p2p_port_); }
  int pid() const { return pid_; }

  // Until "status" answers (or the process ended).
  bool wait_for_rpc(std::chrono::milliseconds limit = 30s);
  // One request on a fresh connection: the whole reply object, or nullopt.
  std::optional<nlohmann::json> request(const nlohmann::json& req);
  // The "result" of `method`, or null on any failure.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nullptr);

  // Sends `sig` and waits for the exit: the exit status, 128 + signal when killed, or
  // -1 when it did not end within `limit` (it is then killed).
  int stop(int sig = 15, std::chrono::milliseconds limit = 30s);
  bool running();

  // Standard output and error so far.
  std::string log() const;
  bool log_contains(const std::string& text) const { return log().find(text) != std::string::npos; }

 private:
  void spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

  std::filesystem::path datadir_;
  std::filesystem::path log_path_;
  uint16_t rpc_port_ = 0;
  uint16_t p2p_port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_;
};

}  // namespace quintaros::node::test_support
