// The real quintarosd, run as a child process with a private HOME and data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "node/temp_dir.h"
#include "storage/dirlock.h"

namespace quintaros::quintarosd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built quintarosd binary with chosen arguments and environment, then checks its exit
// status, both output streams and what it leaves on disk. run_daemon spawns the child, drains its
// pipes and returns an Outcome; the fixture's run methods call it with HOME pointed at a temporary
// directory, and the tests compare the Outcome with expected text. Some tests take the directory
// lock in the test process itself, so the child meets a lock held by someone else. Runs within one
// test share the same home and work directories, so what one run creates is there for the next.
struct Outcome {
  // Stays -1 when the child could not be started, a value no finished run produces.
  int status = -1;
  std::string out;
  std::string err;
};

// Environment of a run: only what is listed here, so that the caller's own HOME,
// QUINTAROS_LOG or NO_COLOR never leak in. nullopt leaves a variable unset.
using Env = std::map<std::string, std::optional<std::string>>;

// Blocks until the child has closed both streams and been reaped, or kills it at the deadline.
// Failures to start or to finish are recorded as test failures here, and the caller still gets an
// Outcome.
Outcome run_daemon(const std::vector<std::string>& args, const Env& env) {
  const std::string program = std::string(QUINTAROS_BIN_DIR) + "/quintarosd";
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, so that vector must be complete before they are taken: a
  // later insert could reallocate it and leave them dangling. The null entry ends the list for
  // posix_spawn.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A variable mapped to an empty string is still passed, as in "HOME=", which is a different case
  // from nullopt, where no entry is added at all.
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "LANG=C"};
  for (const auto& [k, v] : env)
    if (v) env_text.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on 1 and 2
  // survive. The parent closes its own write ends after the spawn, because read reports end of
  // file only once every write end is closed.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  // posix_spawn returns the error number instead of setting errno. There is no child to wait for
  // in this case, so the function returns before waitpid.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return outcome;
  }

  // Read both streams until they close, under one deadline for the whole run.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both pipes are watched together. Reading one to its end first could deadlock, with the child
  // blocked on writing to the other full pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // Recomputed on each pass, so steady output or an interrupted poll cannot stretch the total
    // limit. Less than a millisecond left truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "quintarosd did not finish in time";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event is accepted, not just POLLIN, since a closed pipe may report only POLLHUP; the
      // read then returns 0 and the stream is retired. Setting its fd to -1 makes poll skip the
      // entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Only a loop left early has something to close here; a normal end has already set both entries
  // to -1.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal is mapped the way shells do it: a child killed with SIGKILL, signal 9, gives
  // 128 + 9 = 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A file that cannot be opened reads as an empty string, so callers see a failed comparison and no
// exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks the account database and ignores HOME, giving the fallback that the default directory test
// expects. Empty when the user has no entry or no home directory.
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// data_dir is only a path: the fixture does not create it, which lets tests check whether a
// command did.
class Quintarosd : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir work;

  fs::path data_dir() const { return work.path() / "data"; }
  Env env() const { return {{"HOME", home.path().string()}}; }
  Outcome run(const std::vector<std::string>& args) const { return run_daemon(args, env()); }
  Outcome run(const std::vector<std::string>& args, Env extra) const {
    Env e = env();
    // Assignment replaces the fixture's own entry, so passing HOME as nullopt really unsets it;
    // insert would have kept the temporary one.
    for (auto& [k, v] : extra) e[k] = v;
    return run_daemon(args, e);
  }
};

TEST_F(Quintarosd, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;  // empty: standard output must be empty
    std::string in_err;  // empty: standard error must be empty
  };
  // Non-empty expectations are fragments, not full texts. The block count 4294967296 is 2^32, one
  // more than an unsigned 32-bit value can hold, and must be rejected as a usage error with status
  // 2.
  const std::vector<Case> cases = {
      {{}, 2, "", "Usage: quintarosd"},
      {{"--version"}, 0, "quintarosd 2.0.1\n", ""},
      {{"run", "--version"}, 2, "", "--version"},
      {{"--network", "main", "status"}, 2, "", "{mainnet,testnet,devnet}"},
      {{"mine", "--blocks", "4294967296"}, 2, "", "--blocks"},
      {{"import-snapshot"}, 2, "", "--from"},
      {{"mine", "--help"}, 0, "--miner-seed MINER_SEED", ""},
      {{"help", "run"}, 0, "Connect to peers (repeatable), host:port", ""},
      {{"help", "import-checkpoint-snapshot"}, 0, "disabled when `QUINTAROS_NO_ASSUME_VALID` is set.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.in_out.empty()) EXPECT_EQ(o.out, ""); else EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out;
    if (c.in_err.empty()) EXPECT_EQ(o.err, ""); else EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
  }
  // Parsing comes before any directory work.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST_F(Quintarosd, BannerNeedsNoDirectoryAndNoLock) {
  // The lock stays in a local variable so that it outlasts the runs below. Nothing has created the
  // directory yet, so acquire has to cope with an absent path.
  auto held = storage::dirlock::acquire(data_dir());
  ASSERT_TRUE(held);
  const auto missing = work.path() / "never" / "made";
  for (const auto& dir : {data_dir(), missing}) {
    SCOPED_TRACE(dir.string());
    const auto o = run({"banner", "--datadir", dir.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "QUINTAROSCOIN (TAVRO)\nMoney that refuses to snitch.\n"
              "privacy=default \u00b7 premine=0 \u00b7 max_supply=90000000 \u00b7 no_tail \u00b7 fee_burn=100%\n");
    EXPECT_EQ(o.err, "");
  }
  // Checks the parent of the requested path, which would also reveal a partly created directory
  // chain.
  EXPECT_FALSE(fs::exists(work.path() / "never"));
}

TEST_F(Quintarosd, PathCreatesAndLocksTheDirectoryAndNamesTheChainFile) {
  const auto o = run({"--datadir", data_dir().string(), "path"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (data_dir() / "blocks.bin").string() + "\n");
  // The lock file outlives the process that wrote it, and regex_match requires the whole content
  // to be that single line.
  EXPECT_TRUE(std::regex_match(read_file(data_dir() / ".quintaros-lock"), std::regex("pid [0-9]+\n")));

  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  // blocks.jsonl is chosen only when it stands alone; with both files present blocks.bin wins. The
  // run above covers the directory with neither, which also yields blocks.bin.
  for (const auto& c : std::vector<Case>{{{"blocks.jsonl"}, "blocks.jsonl"},
                                         {{"blocks.jsonl", "blocks.bin"}, "blocks.bin"},
                                         {{"blocks.bin"}, "blocks.bin"}}) {
    SCOPED_TRACE(c.expected);
    testing::TempDir dir;
    // The temporary stream creates an empty file, so the choice has to rest on the file's presence
    // and not its content.
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "";
    const auto p = run({"path", "--datadir", dir.path().string(), "--network", "testnet"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, (dir.path() / c.expected).string() + "\n");
  }
}

TEST_F(Quintarosd, LockHeldElsewherePrintsTheLockErrorAlone) {
  auto held = storage::dirlock::acquire(data_dir());
  ASSERT_TRUE(held);
  const std::string busy = "another QUINTAROSCOIN process is already using " + data_dir().string() +
                           ".\nTwo of them writing the same chain file will corrupt it.\nQuit the running one first "
                           "\u2014 on Windows it may still be in the system tray, so use Quit there rather than the "
                           "window's X.\n";
  for (const std::string command : {"path", "status", "mine", "run"}) {
    SCOPED_TRACE(command);
    const auto o = run({command, "--datadir", data_dir().string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, busy);
  }
  // mine and run were among the refused commands, so this shows that the lock is taken before such
  // a file is written.
  EXPECT_FALSE(fs::exists(data_dir() / "miner.seed"));
}

TEST_F(Quintarosd, RefusedLockFileIsReportedWithoutTheErrorPrefix) {
  fs::create_directories(data_dir());
  // The link's target does not exist. Opening the lock through it with creation enabled would make
  // "elsewhere", which the last check rules out.
  fs::create_symlink(work.path() / "elsewhere", data_dir() / ".quintaros-lock");
  const auto o = run({"path", "--datadir", data_dir().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "could not open the data directory lock: " + (data_dir() / ".quintaros-lock").string() +
                       " is a symlink, hard link or non-regular lock; refusing to write it\n");
  EXPECT_FALSE(fs::exists(work.path() / "elsewhere"));
}

TEST_F(Quintarosd, FailedCommandReportsAndReleasesTheLock) {
  const auto o = run({"status", "--datadir", data_dir().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: `quintarosd status` is not available yet: this build has no chain storage\n");
  EXPECT_TRUE(fs::exists(data_dir() / ".quintaros-lock"));
  // The file remaining on disk does not mean the lock is held: the test process can take it once
  // the child has exited.
  EXPECT_TRUE(storage::dirlock::acquire(data_dir()));
}

TEST_F(Quintarosd, RecoverStalledForkChecksComeFirst) {
  const std::string dir = data_dir().string();
  const std::string missing = (work.path() / "missing").string();
  fs::create_directories(work.path() / "linked-lock");
  fs::create_symlink(work.path() / "nowhere", work.path() / "linked-lock" / ".quintaros-lock");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases pin the order of the checks. The third names a directory that does not exist and
  // still gets the --force message, so that check precedes the existence check; the fifth needs an
  // existing directory to reach the symlink check.
  const std::vector<Case> cases = {
      {{"recover-stalled-fork", "--datadir", dir, "--force"},
       "Error: recover-stalled-fork requires an explicit --network (for example --network mainnet)\n"},
      {{"--network=devnet", "recover-stalled-fork", "--force"},
       "Error: recover-stalled-fork requires an explicit --datadir (the directory of the stalled node)\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", dir},
       "Error: recover-stalled-fork resets the chain in " + dir +
           " to a fresh genesis (the wallet is kept). Stop the node, then re-run with --force.\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", missing, "--force"},
       "Error: --datadir " + missing + " does not exist\n\nCaused by:\n    No such file or directory\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", (work.path() / "linked-lock").string(), "--force"},
       "Error: " + (work.path() / "linked-lock" / ".quintaros-lock").string() +
           " is a symlink; refusing (lock acquisition would follow it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // None of the refusals creates anything.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

// The start-up event names the settled data directory; banner creates nothing, so the
// default directory can be checked without touching any real home.
TEST_F(Quintarosd, DefaultDataDirectoryFollowsHomeThenTheAccount) {
  const std::string suffix = "/Library/Application Support/quintaros/testnet/q8";
  struct Case {
    std::string name;
    std::optional<std::string> home_value;
    std::string expected;
  };
  // An empty HOME is expected to behave like an unset one. Without an account home the result is
  // relative to the working directory and drops the Library part of the suffix.
  const std::vector<Case> cases = {
      {"HOME set", home.path().string(), home.path().string() + suffix},
      {"HOME empty", "", account_home().empty() ? "./quintaros/testnet/q8" : account_home() + suffix},
      {"HOME unset", std::nullopt, account_home().empty() ? "./quintaros/testnet/q8" : account_home() + suffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start-up event appears only with debug logging enabled. NO_COLOR is not set, so the
    // searched text must be free of escape codes inside.
    const auto o = run({"--network", "testnet", "banner"}, {{"HOME", c.home_value}, {"QUINTAROS_LOG", "debug"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("quintarosd: start-up command=banner network=testnet datadir=\"" + c.expected + "\""),
              std::string::npos)
        << o.out;
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST_F(Quintarosd, LogFilterAndColourComeFromTheEnvironment) {
  struct Case {
    std::string name;
    Env env;
    bool start_up_logged;
    bool colour;
    std::string err;
  };
  const std::string warning =
      "warning: ignoring log directive \"foo==x\" in QUINTAROS_LOG: unknown level\n";
  // The "unset" and "warn" rows expect no colour although NO_COLOR is absent, because nothing is
  // logged that could carry it. In "foo==x,debug" the bad part is dropped with a warning and debug
  // still takes effect.
  const std::vector<Case> cases = {
      {"unset: info", {}, false, false, ""},
      {"debug", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", "1"}}, true, false, ""},
      {"warn", {{"QUINTAROS_LOG", "warn"}}, false, false, ""},
      {"target directive", {{"QUINTAROS_LOG", "quintarosd=debug"}, {"NO_COLOR", "1"}}, true, false, ""},
      {"other target only", {{"QUINTAROS_LOG", "quintaros::p2p=trace"}}, false, false, ""},
      {"malformed directive skipped",
       {{"QUINTAROS_LOG", "foo==x,debug"}, {"NO_COLOR", "yes"}}, true, false, warning},
      {"NO_COLOR empty keeps colour", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", ""}}, true, true, ""},
      {"NO_COLOR unset keeps colour", {{"QUINTAROS_LOG", "debug"}}, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use one data directory, so each run also depends on the previous one having
    // released the lock.
    const auto o = run({"path", "--datadir", data_dir().string()}, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.err);
    const bool logged = o.out.find("quintarosd: start-up command=path") != std::string::npos;
    EXPECT_EQ(logged, c.start_up_logged) << o.out;
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, c.colour) << o.out;
    // The command's own result is on standard output, after the log lines.
    EXPECT_TRUE(o.out.ends_with((data_dir() / "blocks.bin").string() + "\n")) << o.out;
    if (logged && !c.colour) {
      // Checked only without colour, as escape codes would break up the pattern. The time is in
      // UTC with six fractional digits.
      EXPECT_TRUE(std::regex_search(
          o.out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG quintarosd: start-up command=path )")))
          << o.out;
    }
  }
}

}  // namespace
}  // namespace quintaros::quintarosd
