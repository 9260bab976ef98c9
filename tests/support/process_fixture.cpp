/*
 * Starts a daemon as a child process on loopback ports, talks to it over a line-based RPC socket
 * and collects its exit status. A constructor settles the ports and spawns; tests then wait for
 * RPC, send requests, and stop or restart the same object. Each request opens its own connection,
 * so no socket outlives a call. running() is the hub: it reaps the child without blocking and
 * stores the status in exit_, which the waits, stop(), restart() and the destructor rely on. The
 * waits use paced deadlines, so their limits stretch on a loaded machine.
 */
#include "support/process_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/files.h"
#include "support/pace.h"

namespace quintaros::node::test_support {

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back. The
// socket is closed before returning so that the daemon can bind the port; nothing holds it in
// between.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  testing::PacedDeadline end(limit);
  while (!end.passed()) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // even a zero limit gets one check.
  return done();
}

// The caller owns the returned descriptor and must close it; -1 means that nobody accepted.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `line` must carry its own newline. Every failure gives an empty text, and anything received
// after the first newline is dropped. The descriptor stays open for the caller to close.
std::string rpc_exchange(int fd, const std::string& line, std::chrono::milliseconds limit) {
  std::string_view out = line;
  while (!out.empty()) {
    // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return "";
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  testing::PacedDeadline end(limit);
  char buf[65536];
  while (reply.find('\n') == std::string::npos) {
    if (end.passed()) return "";
    // Short polls, so that the deadline follows the machine's pace as it changes.
    pollfd p{fd, POLLIN, 0};
    // wall_left() rounds down, so 0.4 ms left would become a zero timeout and a busy loop; the
    // added 1 makes it a real wait.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(end.wall_left().count() + 1, 500)));
    if (ready < 0) return "";
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.substr(0, reply.find('\n'));
}

// log_path_ is built from datadir_, so datadir_ has to be declared first in the class. The log
// lies beside the directory, not in it: "/t/a" logs to "/t/a.log". Both ports must be set before
// spawn() reads them.
DaemonProcess::DaemonProcess(std::filesystem::path datadir, std::vector<std::string> args,
                             std::map<std::string, std::string> env)
    : datadir_(std::move(datadir)), log_path_(datadir_.string() + ".log") {
  rpc_port_ = free_port();
  p2p_port_ = free_port();
  spawn(args, env);
}

// Keeps the data directory, ports and log of the earlier run; arguments and environment are not
// remembered and must be given again.
void DaemonProcess::restart(std::vector<std::string> args, std::map<std::string, std::string> env) {
  if (running()) {
    ADD_FAILURE() << "restart of a daemon still running";
    return;
  }
  // running() reports false for as long as exit_ holds a value, so the old status has to go before
  // the new child starts.
  exit_.reset();
  pid_ = -1;
  spawn(args, env);
}

void DaemonProcess::spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const std::string program = std::string(QUINTAROS_BIN_DIR) + "/quintarosd";
  // The log is opened in this parent directory by the spawn itself, which creates the file but no
  // directories.
  std::filesystem::create_directories(datadir_.parent_path());
  std::vector<std::string> argv_text = {program, "--network", "devnet", "--datadir", datadir_.string(), "run"};
  // A test may name its own P2P address (with the harness's port, see p2p_port).
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    argv_text.push_back("--listen");
    argv_text.push_back("127.0.0.1:" + std::to_string(p2p_port_));
  }
  // A test may name its own RPC address.
  if (std::find(args.begin(), args.end(), "--rpc-listen") == args.end()) {
    argv_text.push_back("--rpc-listen");
    argv_text.push_back("127.0.0.1:" + std::to_string(rpc_port_));
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"},
                                             {"HOME", datadir_.parent_path().string()},
                                             {"QUINTAROS_PEERS_URL", "off"},
                                             {"QUINTAROS_PROXY", "off"},
                                             {"QR_MINING_THREADS", "1"},
                                             {"NO_COLOR", "1"}};
  // Applied last, so a test can override any of the defaults above.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // The vectors hold pointers into the strings, so neither argv_text nor env_text may change from
  // here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in order: standard output must already be the log when standard error is
  // duplicated from it. O_APPEND keeps the text of earlier runs.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    // With no child, pid_ must not be positive, or running() and the destructor would act on a
    // process that is not ours.
    pid_ = -1;
  }
}

namespace {

bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a port with only lingering closed connections count as free; one with a listener still
  // fails to bind.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest ephemeral port, from the kernel's setting (32768 when unreadable).
uint16_t ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The lower bound of 2048 leaves reserve_fixed_ports a non-empty range above 1024, and the upper
  // one makes the cast lossless.
  if (!(in >> low) || low < 2048 || low > 65535) low = 32768;
  return static_cast<uint16_t>(low);
}

std::vector<std::string> with_addresses(FixedPorts ports, std::vector<std::string> args) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(ports.p2p), "--rpc-listen",
                             "127.0.0.1:" + std::to_string(ports.rpc)});
  return args;
}

}  // namespace

// Picks two ports below the ephemeral range, where the kernel does not place outgoing connections
// or port 0 binds, so they are likely to stay free while a daemon is down between runs. With a low
// ephemeral port of 32768 the choice is 22768 to 32767. The statics are shared by all threads,
// hence the lock.
FixedPorts reserve_fixed_ports() {
  static std::mutex mu;
  static std::set<uint16_t> handed_out;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  const uint16_t high = ephemeral_low();
  const uint16_t low = high > 12000 ? static_cast<uint16_t>(high - 10000) : 1024;
  std::uniform_int_distribution<unsigned> pick(low, high - 1u);
  auto one = [&] {
    for (int i = 0; i < 1000; ++i) {
      const auto p = static_cast<uint16_t>(pick(rng));
      if (!handed_out.contains(p) && port_free(p)) {
        // Recorded at once, since the port is not held open: the second call of one() could
        // otherwise return the same number.
        handed_out.insert(p);
        return p;
      }
    }
    ADD_FAILURE() << "no free port below " << high;
    return uint16_t{0};
  };
  FixedPorts out;
  out.p2p = one();
  out.rpc = one();
  return out;
}

// The delegated constructor has already spawned the daemon when the body runs. It used the
// addresses in the arguments, while the members still hold the ports from free_port(); setting
// them here points request() at the right port and makes a restart without address flags reuse it.
DaemonProcess::DaemonProcess(FixedPorts ports, std::filesystem::path datadir, std::vector<std::string> args,
                             std::map<std::string, std::string> env)
    : DaemonProcess(std::move(datadir), with_addresses(ports, std::move(args)), std::move(env)) {
  rpc_port_ = ports.rpc;
  p2p_port_ = ports.p2p;
}

DaemonProcess::~DaemonProcess() {
  // running() comes first so that a child already reaped is not signalled: its pid may belong to
  // another process by then.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool DaemonProcess::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A child can be reaped once only, so its status is kept. Death by signal follows the shell's
  // convention: SIGKILL, 9, gives 137.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<nlohmann::json> DaemonProcess::request(const nlohmann::json& req) {
  const int fd = connect_loopback(rpc_port_);
  if (fd < 0) return std::nullopt;
  const std::string reply = rpc_exchange(fd, req.dump() + "\n");
  ::close(fd);
  if (reply.empty()) return std::nullopt;
  // The false turns parse exceptions off; bad JSON comes back as a discarded value and ends as
  // nullopt.
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Null stands for no answer and for an answer without "result" alike; use request() to tell them
// apart.
nlohmann::json DaemonProcess::call(const std::string& method, const nlohmann::json& params) {
  auto res = request({{"method", method}, {"params", params}, {"id", 1}});
  if (!res || !res->contains("result")) return nullptr;
  return (*res)["result"];
}

bool DaemonProcess::wait_for_rpc(std::chrono::milliseconds limit) {
  // A dead daemon ends the wait early, and the final running() turns that into false.
  return wait_until([&] { return !running() || !call("status").is_null(); }, limit) && running();
}

int DaemonProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (running()) ::kill(pid_, sig);
  if (!wait_until([&] { return !running(); }, limit)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks a forced kill as -1, distinct from the 137 that running() would record.
    exit_ = -1;
  }
  return *exit_;
}

std::string DaemonProcess::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(log_path_, ec)) return "";
  return testing::read_file(log_path_);
}

}  // namespace quintaros::node::test_support
