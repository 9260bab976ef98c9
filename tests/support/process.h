// Runs one of the built programs as a child process with exactly the environment given
// (so the caller's HOME or QUINTAROS_* never leak in) and collects its output under one
// deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/pace.h"

namespace quintaros::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// nullopt leaves a variable unset.
using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// The argument and environment vectors of a spawned test program (a small fixed PATH,
// LANG=C and the given variables), owning their text; built in place, as the pointers
// point into the strings.
struct SpawnText {
  SpawnText(const std::string& program, const std::vector<std::string>& args, const ProgramEnv& env) {
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    env_text = {"PATH=/usr/bin:/bin", "LANG=C"};
    for (const auto& [k, v] : env)
      if (v) env_text.push_back(k + "=" + *v);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  SpawnText(const SpawnText&) = delete;
  SpawnText& operator=(const SpawnText&) = delete;

  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
};

// on_out, when given, sees the standard output read so far after every read, so a test
// can act on what a long-running program has printed.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args, const ProgramEnv& env = {},
                           std::chrono::seconds limit = std::chrono::seconds(120), const std::string& cwd = {},
                           const std::function<void(const std::string&)>& on_out = {}) {
  using namespace std::chrono_literals;
  const SpawnText text(program, args, env);

  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, text.argv.data(), text.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return outcome;
  }
  // `limit` is time on an idle machine; it stretches while the machine runs slower.
  PacedDeadline deadline(limit);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (deadline.passed()) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << program << " did not finish in time";
      break;
    }
    const auto left = std::min<std::chrono::milliseconds>(deadline.wall_left() + 1ms, 500ms);
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && on_out) on_out(outcome.out);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Runs `program` with its standard output on a pseudo-terminal in raw mode (line ends
// as written) and its standard error on /dev/null, for what a program does only when it
// talks to a terminal. `err` stays empty.
inline Outcome run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                               const ProgramEnv& env = {}) {
  Outcome outcome;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return outcome;
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  const SpawnText text(program, args, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, text.argv.data(), text.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    ::close(master);
    return outcome;
  }
  // The read ends (EIO) once the program and every copy of the terminal are gone.
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Starts `program` with its output thrown away and returns at once (the pid, or -1), for
// tests that kill it at a moment of their choosing. Only async-signal-safe calls run in
// the child, so the caller may have threads of its own.
inline pid_t spawn_silent(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {"PATH=/usr/bin:/bin", "LANG=C"}) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace quintaros::testing
