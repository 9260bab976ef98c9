// service and selfhost: generated files against expected files, and every refusal
// leaving the file system as it was.
#include <sys/stat.h>

#include <cstdlib>
#include <fmt/format.h>

#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

using quintaros::testing::read_file;
using quintaros::testing::write_file;

// Runs the tool's service and selfhost commands and checks the file written, the message and the
// exit status, which is 0 for a written file and 2 for a refusal. Accepted runs are compared with
// stored files read through this helper, whose {out} mark stands for a path known only at run
// time. Refused runs use a target that does not exist yet, so its absence afterwards shows that
// nothing was written. A generated unit is also given to systemd's own checker where that is
// installed.
std::string expected_file(const std::string& name) {
  return read_file(fs::path(QUINTAROS_SOURCE_TESTS) / "quintaros-tendwell" / "expected" / name);
}

class ServiceFiles : public ToolTest {};

// Runs the same command twice per case: the first run must write the expected file, the second
// must refuse to replace it.
TEST_F(ServiceFiles, GeneratedFilesMatchTheExpectedOnes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{out}" is replaced
    // Names both the stored file and the file written in the work directory. It differs between
    // cases, so no case meets an earlier one's output.
    std::string expected;
    std::string said;
  };
  const std::string unit_said = "wrote {out}. Read it, then install it yourself using the lines at its top.\n";
  // The second case ends its data directory with a slash and lies under /var/lib, and it has its
  // own stored file. A space is accepted for launchd although systemd refuses it, and the & has to
  // be escaped because a plist is XML.
  const std::vector<Case> cases = {
      {"systemd, public, light port, own user",
       {"--network", "testnet", "service", "--kind", "systemd", "--binary", "/opt/q/quintarosd", "--datadir", "/srv/q8",
        "--out", "{out}", "--public", "--light-port", "17888", "--user", "node_1"},
       "testnet-public-light.service", unit_said},
      {"systemd, data directory under /var/lib",
       {"--network", "devnet", "service", "--kind", "systemd", "--binary", "/usr/local/bin/quintarosd", "--datadir",
        "/var/lib/quintaros/devnet/", "--out", "{out}"},
       "devnet-state-directory.service", unit_said},
      {"launchd keeps a space and escapes &",
       {"service", "--kind", "launchd", "--binary", "/Applications/Q & Co/quintarosd", "--datadir", "/Users/ann/q8",
        "--out", "{out}", "--network", "testnet"},
       "testnet-ampersand.plist", unit_said},
      {"selfhost", {"selfhost", "--domain", "pay.shop.example", "--wallet-dir", "/srv/wallet", "--out", "{out}"},
       "pay.shop.example.Caddyfile",
       "wrote {out}. Read it, then install it yourself; docs/MY-NODE.md explains what your node will see.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (work.path() / c.expected).string();
    // The table is const, so the placeholder is filled in on a copy. The second run reuses that
    // copy and therefore aims at the same file.
    auto args = c.args;
    for (auto& a : args)
      if (a == "{out}") a = out;
    const auto o = tool(args);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string said = c.said;
    // 5 is the length of {out}. The messages in the table all contain it; without it, replace
    // would throw on the position find returns.
    said.replace(said.find("{out}"), 5, out);
    EXPECT_EQ(o.out, said);
    // A unit's header names the file written, to be copied under the name it enables.
    std::string expected = expected_file(c.expected);
    // Stored files without the mark are compared as they are, hence the check, which the message
    // above does not need.
    if (const auto at = expected.find("{out}"); at != std::string::npos) expected.replace(at, 5, out);
    EXPECT_EQ(read_file(out), expected);

    // The same run again refuses and leaves the first file alone.
    write_file(out, "mine");
    // The file now holds text the tool would not produce. Had it kept the generated text, a second
    // run that overwrote it with the same bytes would go unnoticed.
    const auto again = tool(args);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, fmt::format("error: {} already exists or cannot be created; nothing was overwritten: File exists\n", out));
    EXPECT_EQ(read_file(out), "mine");
  }
}

TEST_F(ServiceFiles, SystemdAcceptsTheGeneratedUnit) {
  // The shell returns 0 when the program is found. GTEST_SKIP leaves the test at once, so nothing
  // below runs without it.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // One directory lies in the temporary tree and one under /var/lib, so both forms of unit get
  // verified. The second is only named in the unit; the test does not create it.
  for (const std::string& datadir : {work.path().string(), std::string("/var/lib/quintaros/devnet")}) {
    SCOPED_TRACE(datadir);
    // Separate folders, because the file name is the same for both and the tool refuses a target
    // that exists.
    const auto unit = work.path() / (datadir.starts_with("/var") ? "a" : "b") / "quintaros-devnet.service";
    fs::create_directories(unit.parent_path());
    // The real daemon's path is used because the checker also complains about a program it cannot
    // find.
    const auto o = tool({"--network", "devnet", "service", "--kind", "systemd", "--binary", daemon_path(), "--datadir",
                         datadir, "--out", unit.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    // The shell joins the error stream to the output, so a failure shows the checker's messages.
    const auto verified =
        quintaros::testing::run_program("/bin/sh", {"-c", "systemd-analyze verify " + unit.string() + " 2>&1"}, env());
    EXPECT_EQ(verified.status, 0) << verified.out;
    // The newlines on both sides demand a whole line, not a match inside a comment or a longer
    // setting. With this mask, files the service creates are closed to group and others.
    EXPECT_NE(read_file(unit).find("\nUMask=0077\n"), std::string::npos);
  }
}

TEST_F(ServiceFiles, RefusalsWriteNothing) {
  const std::string out = (work.path() / "unit").string();
  // The defaults form a command that would be accepted, so a case spoils one argument and the
  // refusal can be tied to it. Extra options go at the end.
  auto service = [&](std::vector<std::string> extra, std::string kind = "systemd", std::string binary = "/opt/q/quintarosd",
                     std::string datadir = "/srv/q8") {
    std::vector<std::string> args = {"service", "--kind", kind, "--binary", binary, "--datadir", datadir, "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Works like the helper above, with the domain as the argument most cases spoil.
  auto selfhost = [&](std::string domain, std::string wallet = "/srv/wallet", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"selfhost", "--domain", domain, "--wallet-dir", wallet, "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string not_host = "is not a plain lowercase hostname such as wallet.example.com\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Host names are tested just past their limits. A label may have 63 bytes, so 64 is refused. The
  // long name has labels of 63, 63, 63 and 62 bytes with three dots, 254 in all: its labels are
  // fine and only the total, one over 253, is too long.
  const std::vector<Case> cases = {
      {"relative binary", service({}, "systemd", "bin/quintarosd"),
       "error: binary must be an absolute path; a service does not start in your shell's directory\n"},
      {"datadir with %", service({}, "launchd", "/opt/q", "/srv/100%"),
       "error: datadir contains a character that would need quoting in a unit file; choose a plain path\n"},
      {"datadir with $", service({}, "systemd", "/opt/q", "/srv/$HOME"),
       "error: datadir contains a character that would need quoting in a unit file; choose a plain path\n"},
      {"binary with a control character", service({}, "launchd", "/opt/q\x7f"),
       "error: binary contains a character that would need quoting in a unit file; choose a plain path\n"},
      {"systemd binary with a space", service({}, "systemd", "/opt/my q/quintarosd"),
       "error: binary contains a space, which systemd would split into two arguments. Use a path without spaces, or a "
       "symlink to one.\n"},
      {"root", service({"--user", "root"}), "error: service user must be a plain unprivileged account name, not 'root'\n"},
      {"empty user", service({"--user", ""}), "error: service user must be a plain unprivileged account name, not ''\n"},
      {"dotted user", service({"--user", "a.b"}), "error: service user must be a plain unprivileged account name, not 'a.b'\n"},
      {"service port 0", service({"--light-port", "0"}), "error: light API port must be between 1 and 65535\n"},
      {"upper case host", selfhost("Pay.example.com"), "error: 'Pay.example.com' " + not_host},
      {"single label", selfhost("localhost"), "error: 'localhost' " + not_host},
      {"label ending in -", selfhost("pay-.example.com"), "error: 'pay-.example.com' " + not_host},
      {"trailing dot", selfhost("pay.example.com."), "error: 'pay.example.com.' " + not_host},
      {"underscore", selfhost("pay_1.example.com"), "error: 'pay_1.example.com' " + not_host},
      {"64-byte label", selfhost(std::string(64, 'a') + ".com"), "error: '" + std::string(64, 'a') + ".com' " + not_host},
      {"254 bytes", selfhost(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd')),
       "error: '" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd') + "' " + not_host},
      {"the project's own domain", selfhost("pay.quintaros.org"), "error: this is for your own domain; quintaros.org is already served\n"},
      {"relative wallet", selfhost("pay.example.com", "www"), "error: wallet directory must be an absolute path\n"},
      {"wallet with a space", selfhost("pay.example.com", "/srv/my wallet"),
       "error: wallet directory contains a character Caddy would need quoted; choose a plain path\n"},
      {"wallet with #", selfhost("pay.example.com", "/srv/w#1"),
       "error: wallet directory contains a character Caddy would need quoted; choose a plain path\n"},
      {"wallet with {", selfhost("pay.example.com", "/srv/{w}"),
       "error: wallet directory contains a character Caddy would need quoted; choose a plain path\n"},
      {"selfhost port 0", selfhost("pay.example.com", "/srv/wallet", {"--light-port", "0"}),
       "error: light API port must be between 1 and 65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = tool(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
    // The cases share this path, so a file written by one would make the later ones fail too.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(ServiceFiles, TargetsOutsideTheUsersFilesAreRefused) {
  struct Case {
    std::string out;
    std::string err;  // empty: written
  };
  // The braces take the resolved path, not the text that was typed. The pattern is an ordinary
  // string, so fmt::runtime is needed to skip the compile-time format check.
  const std::string sys = "error: refusing to write into {}. Write the file somewhere you own, read it, then copy it into place yourself.\n";
  // A relative path with '..' is refused outright, even sub/../q.service, which would stay inside.
  // An absolute one is resolved first: /usr//lib/../../etc/ goes down two names and up two, which
  // leaves /etc/.
  const std::vector<Case> cases = {
      {"/etc/systemd/system/q.service", fmt::format(fmt::runtime(sys), "/etc/systemd/system/q.service")},
      {"/etc", fmt::format(fmt::runtime(sys), "/etc")},
      {"/var/lib/systemd/q", fmt::format(fmt::runtime(sys), "/var/lib/systemd/q")},
      {"/Library/q.plist", fmt::format(fmt::runtime(sys), "/Library/q.plist")},
      {"sub/../q.service", "error: refusing a path that climbs out with '..'\n"},
      {"../q.service", "error: refusing a path that climbs out with '..'\n"},
      {"q.service", ""},
      // The text is not what counts: each of these reaches /etc.
      {"//etc/x", fmt::format(fmt::runtime(sys), "/etc/x")},
      {"/./etc/x", fmt::format(fmt::runtime(sys), "/etc/x")},
      {"/tmp/../etc/q", fmt::format(fmt::runtime(sys), "/etc/q")},
      {"/usr//lib/../../etc/", fmt::format(fmt::runtime(sys), "/etc/")},
      {"etc-link/q", fmt::format(fmt::runtime(sys), "/etc/q")},
      {"./etc-link/./q", fmt::format(fmt::runtime(sys), "/etc/q")},
      {"./q2.service", ""},
  };
  // Has to exist before the loop, since two cases reach /etc through it.
  fs::create_directory_symlink("/etc", work.path() / "etc-link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The second argument is the directory the tool runs in, which is where the relative targets
    // and the link are found.
    const auto o = tool({"service", "--kind", "systemd", "--binary", "/opt/q", "--datadir", "/srv/q", "--out", c.out},
                        work.path().string());
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(fs::exists(work.path() / c.out));
    } else {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, c.err);
    }
  }
  // Looks at the real system paths as well, because a run with root's rights would not be stopped
  // by file permissions.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/q.service"));
  EXPECT_FALSE(fs::exists("/etc/x"));
  EXPECT_FALSE(fs::exists("/etc/q"));
  // /etcetera is not /etc: only a dangling-link check stands in its way here.
  const auto link = work.path() / "dangling";
  // The link exists but its target does not. A plain create would follow it and make the target,
  // so the check below looks for that file and not for the link.
  fs::create_symlink(work.path() / "nowhere", link);
  const auto o = tool({"service", "--kind", "systemd", "--binary", "/opt/q", "--datadir", "/srv/q", "--out", link.string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(fs::exists(work.path() / "nowhere"));
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
