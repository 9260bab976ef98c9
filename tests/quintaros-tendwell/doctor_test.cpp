// The doctor on crafted data directories: each finding, in text and JSON, and the exit
// status. The directories start as a real devnet chain made by quintarosd.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "quintaros-tendwell/commands.h"
#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

using quintaros::testing::lines_of;
using quintaros::testing::read_file;
using quintaros::testing::write_file;

// Builds data directories in known states, runs the tool's doctor command on them and compares the
// findings and the exit status with tables. A case starts from a chain directory made by the
// fixture, or from a bare path, damages one aspect of it, and is then run twice, once for text and
// once for JSON. The JSON findings are the reference: the text lines are rebuilt from them, and
// the expected entries are looked up in them by check name. A separate test feeds hand-made
// reports straight to the JSON writer, and the last one leaves the data directory to the default.
struct Expected {
  std::string level;  // "ok", "note", "warn", "fail"
  std::string check;
  std::string detail;  // exact, or a prefix when it ends in "..."
};

// Reads the whole record, lets the caller change it and writes it back in place. The ordered JSON
// type keeps the members in their file order, so a case differs from the original record by its
// edit and not by a reshuffle. The record must still be valid JSON here; cases that want a broken
// one write the file directly.
void edit_meta(const fs::path& dir, const std::function<void(nlohmann::ordered_json&)>& change) {
  auto meta = nlohmann::ordered_json::parse(read_file(dir / "chain-meta.json"));
  change(meta);
  write_file(dir / "chain-meta.json", meta.dump(2));
}

// A process number that belonged to a child which has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = -1;
  // posix_spawn takes an array of non-const char pointers, hence the cast; the null entry ends the
  // argument list.
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  // Waiting is what frees the number. An ended child that has not been reaped stays as a zombie
  // and still answers a signal 0 probe, so it would look alive to a liveness check.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The lock finding for an owner that is not running. Both the reaped child and pid 0 are expected
// to end here.
std::string leftover(uint64_t pid) {
  return fmt::format(
      "leftover record from pid {}, which is no longer running. Harmless \u2014 the node takes the lock over on start. "
      "Do not delete it while anything might be using the directory.",
      pid);
}
// The lock finding when the text gives no usable process number. The argument is the lock file's
// text without the blanks around it, as the finding quotes it.
std::string undetermined(const std::string& text) {
  return fmt::format("lock file present ('{}'); whether its owner is alive could not be determined here.", text);
}

class Doctor : public ToolTest {};

// A case passes when the exit status, the JSON report and the text report agree with the table.
// The status is 1 in the cases that expect a "fail" finding and 0 in the others: warnings and
// notes alone do not make the command fail.
TEST_F(Doctor, FindingsOnCraftedDirectories) {
  const std::string no_lock = "no lock file \u2014 no node has used this directory, or it was cleaned";
  // Taken once, before the table, so that the lock file and the expected sentence carry the same
  // number.
  const pid_t gone = dead_pid();
  struct Case {
    std::string name;
    // Called inside the loop, so a directory is made just before its case runs. The names given to
    // devnet_dir differ from case to case, which keeps one case's damage out of the next.
    std::function<fs::path(Doctor&)> make;
    std::string network;
    std::vector<Expected> expected;  // looked up by check, the first finding of that name
    int status;
    // Set where it matters that later checks were skipped or that nothing extra was reported. A
    // missing directory gives 1 finding, because nothing after it can be checked; a healthy chain
    // gives 6.
    size_t finding_count = 0;        // 0: not checked
  };
  const std::vector<Case> cases = {
      {"missing directory", [](Doctor& t) { return t.work.path() / "nowhere"; }, "devnet",
       {{"fail", "datadir", "cannot be read (No such file or directory). Nothing else can be checked."}}, 1, 1},
      {"a file", [](Doctor& t) { write_file(t.work.path() / "f", "x"); return t.work.path() / "f"; }, "devnet",
       {{"fail", "datadir", "exists but is not a directory"}}, 1, 1},
      {"empty directory", [](Doctor& t) { fs::create_directory(t.work.path() / "e"); return t.work.path() / "e"; }, "devnet",
       {{"ok", "datadir", "present and readable"},
        {"note", "chain-meta", "no chain yet \u2014 a fresh directory, or a node that has not saved its first block"},
        {"note", "lock", no_lock}},
       0, 3},
      {"healthy devnet chain", [](Doctor& t) { return t.devnet_dir("ok"); }, "devnet",
       {{"ok", "network", "chain belongs to devnet"}, {"ok", "genesis", "matches this build (fd82ac4e4326\u2026)"},
        {"note", "height", "3 blocks on disk"}, {"ok", "blocks.bin", "..."}},
       0, 6},
      {"wrong network", [](Doctor& t) { return t.devnet_dir("net"); }, "testnet",
       {{"fail", "network",
         "this directory holds a devnet chain, not testnet. Point the node at the right directory rather than editing "
         "files. It is on devnet; add --network devnet."},
        {"fail", "genesis", "chain starts at fd82ac4e4326\u2026, this build expects ..."}},
       1},
      {"upper-case genesis", [](Doctor& t) {
         auto d = t.devnet_dir("upper");
         edit_meta(d, [](auto& m) {
           // The lambda's parameter is auto, so the type of m is unknown when this is parsed, and
           // the template keyword is needed before get.
           auto g = m["genesis_hash"].template get<std::string>();
           // The digits are the same and only their case differs, yet the expected result is a
           // failure: the hash is compared as text. The cast to unsigned char is needed because
           // toupper is undefined for negative values.
           for (auto& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           m["genesis_hash"] = g;
         });
         return d;
       }, "devnet", {{"fail", "genesis", "chain starts at FD82AC4E4326\u2026, this build expects fd82ac4e4326\u2026. ..."}}, 1},
      {"pruned record", [](Doctor& t) {
         auto d = t.devnet_dir("pruned");
         // Only the record changes. The chain file still holds its bodies, so the 5 in the finding
         // comes from first_height.
         edit_meta(d, [](auto& m) { m["pruned"] = true; m["first_height"] = 5; });
         return d;
       }, "devnet",
       {{"note", "pruned", "bodies start at height 5. Fine for relaying; wallets that need full history must use an archive node."}},
       0},
      {"chain file longer than validated", [](Doctor& t) {
         auto d = t.devnet_dir("longer");
         // validated_bytes stays as it was while the file grows by 512 bytes, so the finding
         // reports a tail of 512 B. That is a note, since a running node appends in the same way.
         write_file(d / "blocks.bin", read_file(d / "blocks.bin") + std::string(512, 'x'));
         return d;
       }, "devnet",
       {{"note", "blocks.bin",
         "512 B beyond the last validated point. Normal while the node is appending; if the node is stopped, the next "
         "start re-verifies that tail."}},
       0},
      {"chain file shorter than validated", [](Doctor& t) {
         auto d = t.devnet_dir("shorter");
         // The record claims 1048576 bytes, 1.0 MB, and the file is set to 524288, so it is 524288
         // short: 512.0 KB of 1.0 MB. The real chain file is only a few kilobytes, so resize_file
         // makes it longer here; round sizes keep the expected text independent of the chain's
         // true length.
         edit_meta(d, [](auto& m) { m["validated_bytes"] = 1048576; });
         fs::resize_file(d / "blocks.bin", 524288);
         return d;
       }, "devnet",
       {{"fail", "blocks.bin",
         "512.0 KB shorter than the validated record (512.0 KB of 1.0 MB). The file was truncated or replaced. Keep a "
         "copy before any repair."}},
       1},
      {"no chain file beside the record", [](Doctor& t) {
         auto d = t.devnet_dir("nofile");
         fs::remove(d / "blocks.bin");
         return d;
       }, "devnet", {{"warn", "blocks.bin", "chain-meta.json exists but blocks.bin does not"}}, 0},
      {"record that is an array", [](Doctor& t) {
         auto d = t.devnet_dir("array");
         // An array is valid JSON, so the parse succeeds and the named lookups find nothing.
         // Network and genesis then fail, the height falls back to 0, and the chain file is shown
         // by size alone, with no validated length to compare it with.
         write_file(d / "chain-meta.json", "[1, 2]");
         return d;
       }, "devnet",
       {{"fail", "network", "chain-meta.json names no network"}, {"fail", "genesis", "chain-meta.json names no genesis"},
        {"note", "height", "0 blocks on disk"}, {"note", "blocks.bin", "3.8 KB (no validation record)"}},
       1},
      {"record that is not JSON", [](Doctor& t) {
         auto d = t.devnet_dir("notjson");
         // The bare word dev breaks the parse on the second line. The column is left out of the
         // expected text, and the count of 3 shows that the checks which need the record were
         // skipped.
         write_file(d / "chain-meta.json", "{\n  \"network\": dev");
         return d;
       }, "devnet", {{"fail", "chain-meta", "chain-meta.json is not valid JSON (parse error at line 2, column ..."}}, 1, 3},
      // Doctor runs beside a node, so a pipe at a name it reads must never make it wait.
      {"record that is a pipe", [](Doctor& t) {
         auto d = t.devnet_dir("fifo");
         // The old record has to go first, because mkfifo fails on a name that exists.
         fs::remove(d / "chain-meta.json");
         EXPECT_EQ(::mkfifo((d / "chain-meta.json").c_str(), 0644), 0);
         return d;
       }, "devnet", {{"fail", "chain-meta", "unreadable (not a regular file)"}}, 1},
      {"record that is a directory", [](Doctor& t) {
         auto d = t.devnet_dir("metadir");
         fs::remove(d / "chain-meta.json");
         fs::create_directory(d / "chain-meta.json");
         return d;
       }, "devnet", {{"fail", "chain-meta", "unreadable (Is a directory)"}}, 1},
      {"lock and peers.json that are pipes", [no_lock](Doctor& t) {
         auto d = t.devnet_dir("fifos");
         // The count of 6 equals that of the healthy chain: a pipe named as the lock reads as no
         // lock, and one named peers.json adds no finding.
         EXPECT_EQ(::mkfifo((d / ".quintaros-lock").c_str(), 0644), 0);
         EXPECT_EQ(::mkfifo((d / "peers.json").c_str(), 0644), 0);
         return d;
       }, "devnet", {{"note", "lock", no_lock}}, 0, 6},
      {"staging folder of a killed import", [](Doctor& t) {
         auto d = t.devnet_dir("staging");
         fs::create_directories(d / ".import-staging-17-0");
         // Five bytes in the folder give the "5 B" in the warning, so the size comes from the
         // contents.
         write_file(d / ".import-staging-17-0" / "blocks.bin", "12345");
         return d;
       }, "devnet",
       {{"warn", "staging",
         ".import-staging-17-0 (5 B) was left by an import-snapshot that did not finish. Unless an import is running "
         "now, it is stale; the next import-snapshot removes it."}},
       0},
      {"lock owned by a live process", [](Doctor& t) {
         auto d = t.devnet_dir("live");
         // The test process owns the lock, and it is certain to be running while the tool looks.
         write_file(d / ".quintaros-lock", fmt::format("pid {}\n", ::getpid()));
         return d;
       }, "devnet",
       {{"note", "lock", fmt::format("pid {} is running and owns this directory. This kit does not touch it.", ::getpid())}},
       0},
      {"lock left by an ended process", [gone](Doctor& t) {
         auto d = t.devnet_dir("stale");
         write_file(d / ".quintaros-lock", fmt::format("pid {}\n", gone));
         return d;
       }, "devnet", {{"note", "lock", leftover(static_cast<uint64_t>(gone))}}, 0},
      // 2^32 - 1 would be -1 as a pid, and "kill -0 -1" succeeds: it must never count as live.
      {"lock pid 4294967295", [](Doctor& t) {
         auto d = t.devnet_dir("wide");
         write_file(d / ".quintaros-lock", "pid 4294967295\n");
         return d;
       }, "devnet", {{"note", "lock", undetermined("pid 4294967295")}}, 0},
      {"lock pid 2147483648", [](Doctor& t) {
         auto d = t.devnet_dir("wide2");
         // One more than the largest signed 32-bit number, 2147483647, so narrowing it would give
         // a negative pid. This file also has no newline at its end.
         write_file(d / ".quintaros-lock", "pid 2147483648");
         return d;
       }, "devnet", {{"note", "lock", undetermined("pid 2147483648")}}, 0},
      {"lock pid 0", [](Doctor& t) {
         auto d = t.devnet_dir("zero");
         // Signal 0 sent to pid 0 reaches the caller's own process group and succeeds, so a plain
         // probe would call this owner alive.
         write_file(d / ".quintaros-lock", "pid 0\n");
         return d;
       }, "devnet", {{"note", "lock", leftover(0)}}, 0},
      {"lock without a number", [](Doctor& t) {
         auto d = t.devnet_dir("words");
         // Blanks around the text are dropped before it is quoted, which leaves 'owner bob'.
         write_file(d / ".quintaros-lock", "  owner bob \n");
         return d;
       }, "devnet", {{"note", "lock", undetermined("owner bob")}}, 0},
      {"seed permissions", [](Doctor& t) {
         auto d = t.devnet_dir("seeds");
         write_file(d / "miner.seed", "x");
         write_file(d / "wallet.seed", "x");
         // Modes are set explicitly because the umask of the test run decides what write_file
         // leaves. 0640 lets the group read the miner's seed; 0600 keeps the wallet's to its
         // owner.
         fs::permissions(d / "miner.seed", fs::perms(0640));
         fs::permissions(d / "wallet.seed", fs::perms(0600));
         return d;
       }, "devnet",
       {{"warn", "permissions", "miner.seed is readable by others (mode 640). Run: chmod 600 ..."}}, 0},
      {"peers.json not JSON", [](Doctor& t) {
         auto d = t.devnet_dir("peers-bad");
         write_file(d / "peers.json", "[\"1.2.3.4:1\",");
         return d;
       }, "devnet", {{"warn", "peers", "peers.json is not valid JSON; the node will rebuild it"}}, 0},
      {"peers.json empty array", [](Doctor& t) {
         auto d = t.devnet_dir("peers-empty");
         write_file(d / "peers.json", "[]");
         return d;
       }, "devnet", {{"note", "peers", "0 remembered peers"}}, 0},
      {"peers.json object", [](Doctor& t) {
         auto d = t.devnet_dir("peers-obj");
         // The answer 2 rules out counting the object's three members, and also taking the three
         // entries of z because it is written first.
         write_file(d / "peers.json", "{\"z\": [1, 2, 3], \"b\": 1, \"c\": [1, 2]}");
         return d;
       }, "devnet", {{"note", "peers", "2 remembered peers"}}, 0},
      {"peers.json empty object", [](Doctor& t) {
         auto d = t.devnet_dir("peers-empty-obj");
         // With no list inside, there is nothing to count, so the finding says only that the file
         // can be read; an empty array gives 0 peers instead.
         write_file(d / "peers.json", "{}");
         return d;
       }, "devnet", {{"note", "peers", "peers.json readable"}}, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make(*this);
    // The two runs place --network on different sides of the command name, so both positions are
    // covered.
    const auto text = tool({"--network", c.network, "doctor", "--datadir", dir.string()});
    const auto json = tool({"doctor", "--datadir", dir.string(), "--network", c.network, "--json"});
    EXPECT_EQ(text.status, c.status) << text.err;
    EXPECT_EQ(json.status, c.status) << json.err;
    // With exceptions off, bad output becomes a discarded value, which is not an object. The
    // assertion below then prints the output instead of the parse throwing.
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["network"], c.network);
    EXPECT_EQ(report["datadir"], dir.string());
    const auto& findings = report["findings"];
    if (c.finding_count != 0) {
      EXPECT_EQ(findings.size(), c.finding_count) << json.out;
    }

    // The text form shows the same findings in the same order.
    const auto lines = lines_of(text.out);
    // Three heading lines come before the findings, so one finding means four lines. This has to
    // be an assertion that stops the test, since the loop below indexes lines by finding.
    ASSERT_EQ(lines.size(), findings.size() + 3) << text.out;
    EXPECT_EQ(lines[0], fmt::format("quintaros-tendwell doctor \u00b7 {} \u00b7 {}", c.network, dir.string()));
    EXPECT_EQ(lines[1], "expected genesis " + report["pinned_genesis"].get<std::string>());
    EXPECT_EQ(lines[2], "");
    // Tags are six columns wide, which keeps the check names aligned. A level outside this map
    // makes at() throw.
    const std::map<std::string, std::string> tags = {{"ok", "  ok  "}, {"note", "  \u00b7   "}, {"warn", " WARN "}, {"fail", " FAIL "}};
    for (size_t i = 0; i < findings.size(); ++i) {
      const auto& f = findings[i];
      // The check name is padded to 12 columns: datadir has seven letters and gets five blanks
      // before the separating one.
      EXPECT_EQ(lines[i + 3], fmt::format("{} {:<12} {}", tags.at(f["level"]), f["check"].get<std::string>(),
                                          f["detail"].get<std::string>()));
    }
    for (const auto& e : c.expected) {
      SCOPED_TRACE(e.check);
      // Takes the first finding with that name. Findings the case does not list are not examined
      // here.
      const auto it = std::find_if(findings.begin(), findings.end(), [&](const auto& f) { return f["check"] == e.check; });
      ASSERT_NE(it, findings.end()) << json.out;
      EXPECT_EQ((*it)["level"], e.level);
      const std::string detail = (*it)["detail"];
      // The three dots are cut off and the rest must be a prefix. An entry of just "..." leaves an
      // empty prefix, which fits any detail, so only its level is checked.
      if (e.detail.ends_with("...")) {
        EXPECT_TRUE(detail.starts_with(e.detail.substr(0, e.detail.size() - 3))) << detail;
      } else {
        EXPECT_EQ(detail, e.detail);
      }
    }
  }
}

// The JSON report's exact text: members in the order written, two blanks a level, and
// bytes that are not UTF-8 (a file name, a lock file's text) as U+FFFD.
TEST(DoctorJson, ExactTextInMemberOrder) {
  struct Case {
    std::string name;
    Report report;
    std::string json;
  };
  // In the lock text, ff cannot start a character and becomes one U+FFFD. e2 opens a three-byte
  // sequence that 28 does not continue, so it becomes another, and 28 survives as the bracket it
  // is. The valid middle dot passes through unchanged, while the quote and the tab are escaped.
  const std::vector<Case> cases = {
      {"no findings", {"devnet", "/d", "ab", {}},
       "{\n  \"network\": \"devnet\",\n  \"datadir\": \"/d\",\n  \"pinned_genesis\": \"ab\",\n  \"findings\": []\n}"},
      {"each level, odd bytes",
       {"devnet", "/d\"q", "ab",
        {{Level::Ok, "datadir", "present"},
         {Level::Note, "lock", "lock file present ('x\xff\xe2\x28')"},
         {Level::Warn, "staging", "tab\there"},
         {Level::Fail, "genesis", "\u00b7"}}},
       "{\n  \"network\": \"devnet\",\n  \"datadir\": \"/d\\\"q\",\n  \"pinned_genesis\": \"ab\",\n  \"findings\": [\n"
       "    {\n      \"level\": \"ok\",\n      \"check\": \"datadir\",\n      \"detail\": \"present\"\n    },\n"
       "    {\n      \"level\": \"note\",\n      \"check\": \"lock\",\n      \"detail\": \"lock file present ('x\uFFFD\uFFFD(')\"\n    },\n"
       "    {\n      \"level\": \"warn\",\n      \"check\": \"staging\",\n      \"detail\": \"tab\\there\"\n    },\n"
       "    {\n      \"level\": \"fail\",\n      \"check\": \"genesis\",\n      \"detail\": \"\u00b7\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole string is compared, so a changed indent, member order or final newline shows up.
    EXPECT_EQ(doctor_json(c.report), c.json);
  }
}

// Without --datadir the path is built from the home directory the fixture provides and the
// network's name.
TEST_F(Doctor, DefaultDirectoryFollowsHome) {
  const auto o = tool({"--network", "testnet", "doctor"});
  EXPECT_EQ(o.status, 1);
  // at() throws when nothing was printed, where plain indexing would read past the end.
  EXPECT_EQ(lines_of(o.out).at(0), fmt::format("quintaros-tendwell doctor \u00b7 testnet \u00b7 {}/Library/Application "
                                               "Support/quintaros/testnet/q8",
                                               home.path().string()));
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
