// What the kernel shows of a started process's core-dump settings, for the tests that
// check that a program turns core dumps off for itself.
//
// A process that is not dumpable has its /proc entries owned by root. That is only
// visible when the process itself is not root, so a test running as root starts the
// program as the unprivileged user 65534 (its files must then belong to that user; see
// hand_over).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quintaros::testing {

inline constexpr uid_t kUnprivileged = 65534;

// Gives every file below `root` to the user the program will run as.
inline void hand_over(const std::filesystem::path& root) {
  if (::geteuid() != 0) return;
  ::chown(root.c_str(), kUnprivileged, kUnprivileged);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    ::lchown(e.path().c_str(), kUnprivileged, kUnprivileged);
}

// Starts `program` (as kUnprivileged when this process is root) with its standard error
// going to the returned pipe's read end; -1 pid on failure.
struct Started {
  pid_t pid = -1;
  int err = -1;
};
inline Started start_unprivileged(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_env = "PATH=/usr/bin:/bin", lang = "LANG=C";
  char* envp[] = {path_env.data(), lang.data(), nullptr};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const bool drop = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(pipe_fds[1], 2);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0))
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

struct DumpSettings {
  bool dumpable = true;
  std::string core_limit;  // "soft hard" from /proc/<pid>/limits
};

// The settings of a live process, or nullopt when it has gone.
inline std::optional<DumpSettings> dump_settings(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat((dir + "/status").c_str(), &st) != 0) return std::nullopt;
  DumpSettings s;
  s.dumpable = st.st_uid != 0;
  std::ifstream limits(dir + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream words(line.substr(18));
    std::string soft, hard;
    words >> soft >> hard;
    s.core_limit = soft + " " + hard;
  }
  return s;
}

// Whether the process already runs `program` (between fork and exec the child is still
// the test, and not dumpable for a moment after changing its user).
inline bool runs(pid_t pid, const std::string& program) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first == program;
}

// Polls until the process runs `program` and shows itself not dumpable (or `limit`
// passes, or it ends): the settings it was last seen with while running `program`.
inline std::optional<DumpSettings> settled_dump_settings(pid_t pid, const std::string& program,
                                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<DumpSettings> seen;
  for (;;) {
    const bool started = runs(pid, program);
    auto now = dump_settings(pid);
    if (!now) return seen;
    if (started) {
      seen = now;
      if (!now->dumpable) return seen;
    }
    if (std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The rest of what the process writes to `fd`, then its exit status (128 + signal when
// killed).
inline std::pair<int, std::string> finish(pid_t pid, int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

}  // namespace quintaros::testing
