// Whole runs of quintaros-till through its entry: the command line, the Error report and
// exit status, the invoice command's payment request, and the till command's report
// against a scripted node on a socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "chain_fixture.h"
#include "quintaros-till/commands.h"
#include "storage/env.h"
#include "support/files.h"
#include "support/help_text.h"
#include "till_fixture.h"
#include "types/clock.h"
#include "types/environment.h"
#include "support/scripted_node.h"

namespace quintaros::till_app {
namespace {

using quintaros::testing::read_file;
using quintaros::testing::write_file;
using wallet::testing::FakeChain;
using wallet::testing::Reply;
using wallet::testing::ScriptNode;

struct Outcome {
  int status = 0;
  std::string out, err;
};

// The captured output of one run.
class Captured {
 public:
  // std::tmpfile gives a file without a lasting name that the system removes when it is closed, so
  // captured output is never left behind in the folders a test looks at.
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* get() const { return f_; }
  std::string text() const {
    // Writing and reading share one stream, and C asks for a flush or a reposition between the
    // two. The rewind also lets text() be called more than once, each time from the first byte.
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    // n and not the buffer size says how much to append, since the last chunk is usually short:
    // 10000 bytes arrive as 4096, 4096 and 1808, and the following 0 ends the loop.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// GoogleTest builds a new fixture for each test, so the directory, environment and clock below are
// never shared between tests. Several runs inside one test do share them, which is how a second
// command sees the files of the first.
class TillRuns : public ::testing::Test {
 protected:
  // The three program options go in front, so args starts with the subcommand or with further
  // program options. The default address is for commands that should end without needing a node;
  // report() passes a live one instead.
  Outcome run(std::vector<std::string> args, const std::string& rpc = "127.0.0.1:1") {
    std::vector<std::string> argv = {"--datadir", t_.dir().string(), "--view-key-file", t_.key().string(), "--rpc", rpc};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_bare(argv);
  }
  // Only the given arguments after the program name.
  Outcome run_bare(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "quintaros-till");
    Captured out, err;
    // Only the environment, clock and streams are replaced; files go through the real POSIX layer,
    // so modes and system errors are genuine. The pointers refer to members and locals that
    // outlive the call to till_main.
    Seams seams;
    seams.env = &env_;
    seams.clock = &clock_;
    seams.files = &storage::Env::posix();
    seams.out = out.get();
    seams.err = err.get();
    Outcome r;
    r.status = till_main(argv, seams);
    r.out = out.text();
    r.err = err.text();
    return r;
  }

  testing::TillDir t_{testing::till_wallet()};
  // Starts empty, so a QR_RPC_TOKEN set in the shell that runs the tests cannot reach the program.
  types::MapEnvironment env_;
  // The clock starts at this fixed second, which lets the invoice test write out exact creation
  // and expiry times.
  types::ManualClock clock_{1'800'000'000};
};

TEST_F(TillRuns, AddressPrintsTheWalletsAddress) {
  const Outcome r = run({"address"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, testing::till_wallet().address.encode() + "\n");
}

// Status 2 means the parser refused the command line; status 1 means the line was understood but
// the program could not go on. The invoice line fails for want of --darks, and the empty one for
// want of a subcommand.
TEST_F(TillRuns, CommandLineErrorsExitWithTwoAndStartUpErrorsWithOne) {
  EXPECT_EQ(run({"till", "--confirmations", "-1"}).status, 2);
  EXPECT_EQ(run({"till", "--confirmations", "1.5"}).status, 2);
  EXPECT_EQ(run({"invoice", "--reference", "a"}).status, 2);
  EXPECT_EQ(run({}).status, 2);
  // "mainnet" is a network name the parser knows, so the refusal comes from start-up, with status
  // 1 and the Error line instead of a usage message.
  const Outcome mainnet = run({"--network", "mainnet", "address"});
  EXPECT_EQ(mainnet.status, 1);
  EXPECT_EQ(mainnet.err, "Error: This view-only checkout prototype supports Devnet only\n");
  EXPECT_EQ(mainnet.out, "");
}

TEST_F(TillRuns, VersionAndHelpNeedNoOtherOption) {
  struct Case {
    std::vector<std::string> args;
    bool bare;  // without the three program options
    int status;
    std::vector<std::string> in_out;
  };
  // Bare rows leave out the data directory, key file and node address, so they pass only if help
  // and version are handled before those options are demanded. One row gives the three options as
  // well, and the last asks for help on an unknown subcommand, which is a usage error.
  const std::vector<Case> cases = {
      {{"-V"}, true, 0, {"quintaros-till 2.0.1\n"}},
      {{"help"}, true, 0, {"Usage: quintaros-till", "Subcommands:", "QR_RPC_TOKEN", "loopback only"}},
      {{"help", "invoice"}, true, 0, {"Usage: quintaros-till invoice", "--reference REFERENCE", "Amount in darks"}},
      {{"--network", "devnet", "help", "till"}, true, 0, {"--confirmations CONFIRMATIONS=10"}},
      {{"--rpc=127.0.0.1:1", "help", "address"}, true, 0, {"Usage: quintaros-till address"}},
      {{"help", "till"}, false, 0, {"Usage: quintaros-till till"}},
      {{"help", "frobnicate"}, true, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = c.bare ? run_bare(c.args) : run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& text : c.in_out) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // Only successful output is a help or version text worth scanning for entries without a
    // description. The failing row must instead name the word it did not know.
    if (c.status == 0) {
      EXPECT_EQ(quintaros::testing::undocumented_entries(r.out), std::vector<std::string>{}) << r.out;
    } else {
      EXPECT_NE(r.err.find("frobnicate"), std::string::npos) << r.err;
    }
  }
}

TEST_F(TillRuns, InvoicePrintsThePaymentRequestOfTheFileItWrote) {
  // The plus sign is accepted on input and dropped on output, as amount=5000 shows. The expiry is
  // the clock plus the option: 1800000000 + 600 = 1800000600.
  const Outcome r = run({"invoice", "--reference", "inv-7", "--darks", "+5000", "--expires-in", "600"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "quintaros:" + testing::till_wallet().address.encode() +
                       "?network=devnet&amount=5000&memo=inv-7&id=inv-7&expires=1800000600\n");
  EXPECT_EQ(
      read_file(t_.invoices() / "inv-7.json"),
      R"({"reference":"inv-7","amount_darks":5000,"description":"","created_unix":1800000000,"expires_unix":1800000600})");
  // A reference can be used once: the second run asks for a different amount and still fails
  // because inv-7.json exists. It also shows that --expires-in may be omitted.
  const Outcome again = run({"invoice", "--reference", "inv-7", "--darks", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: File exists (os error 17)\n");
}

TEST_F(TillRuns, TheConfirmationPolicyIsCheckedBeforeAnythingIsRead) {
  // Both values are whole numbers that the parser accepts, hence status 1 here, unlike the 2 given
  // for -1 or 1.5. They lie just outside the permitted range of 1 to 10000.
  for (const char* bad : {"0", "10001"}) {
    // An unreadable invoice would fail later: the policy must fail first.
    write_file(t_.invoices() / "x.json", "junk");
    const Outcome r = run({"till", "--confirmations", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid confirmation policy\n");
  }
}

// Adds a scripted chain to the till directory. Each test starts with its own copy of the mined
// blocks, so a test may damage one without affecting the others.
class TillReport : public TillRuns {
 protected:
  TillReport() { chain_.blocks() = mined_chain_copy(); }
  static std::vector<consensus::Block> mined_chain_copy() { return testing::mined_chain(); }
  Outcome report(std::vector<std::string> extra = {}) {
    // The node lives only for this one run and serves whatever chain_ holds at that moment, so
    // changes to the chain must be made before report() is called.
    ScriptNode node([this](const nlohmann::json& req, const std::string&) { return chain_.answer(req); });
    std::vector<std::string> args = {"till"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, node.address());
  }
  // The mode is set explicitly, so it does not depend on the umask or on how write_file creates
  // the file.
  void invoice(const std::string& name, const std::string& json) {
    write_file(t_.invoices() / name, json);
    ::chmod((t_.invoices() / name).c_str(), 0600);
  }
  FakeChain chain_;
};

TEST_F(TillReport, APaidInvoiceIsConfirmingThenConfirmed) {
  ASSERT_EQ(run({"address"}).status, 0);  // creates the invoices folder
  invoice("inv-7.json", R"({"reference":"inv-7","amount_darks":5000,"description":"","created_unix":1})");
  // Paid at 11, tip 13: three blocks deep.
  Outcome r = report();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "inv-7: Paid \u2014 Confirming 3/10 \u2014 do not hand over yet\n");
  // The same payment at the same depth now meets the threshold, since 3 of 3 is enough. The later
  // JSON run drops the option and is back to 3/10.
  r = report({"--confirmations", "3"});
  EXPECT_EQ(r.out, "inv-7: Paid \u2014 Confirmed \u2014 threshold met; reorg risk remains\n");
  r = report({"--json"});
  EXPECT_EQ(r.out, R"({"asked_darks":5000,"candidates":0,"invoice":"Paid","received_darks":5000,"reference":"inv-7",)"
                   R"("settlement":"confirming:3/10","tip_height":13,"view_only":true})"
                   "\n");
}

TEST_F(TillReport, OtherInvoicesGetTheirOwnLines) {
  ASSERT_EQ(run({"address"}).status, 0);
  // Asked 5000 with no reference quoted by anyone: the payment quoting inv-7 is no candidate.
  invoice("other.json", R"({"reference":"other","amount_darks":5000,"description":"","created_unix":1})");
  // This is the only file whose name differs from the reference inside it. That one file stops the
  // whole report: nothing is printed for the two good invoices either.
  invoice("short.json", R"({"reference":"inv-7","amount_darks":6000,"description":"","created_unix":1})");
  invoice("closed.json", R"({"reference":"closed","description":"","created_unix":1,"closed_note":"refunded"})");
  const Outcome mismatch = report();
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "Error: Invoice identity mismatch\n");
  EXPECT_EQ(mismatch.out, "");
  std::filesystem::remove(t_.invoices() / "short.json");
  const Outcome r = report({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With two invoices in the output, each line is searched for on its own, so the test does not
  // depend on their order.
  EXPECT_NE(
      r.out.find(R"({"asked_darks":5000,"candidates":0,"invoice":"Waiting","received_darks":0,"reference":"other",)"
                 R"("settlement":"not_paid","tip_height":13,"view_only":true})"),
      std::string::npos)
      << r.out;
  // An invoice without amount_darks reports null, not 0, as the amount asked, and its closed_note
  // gives it the closed state.
  EXPECT_NE(r.out.find(R"({"asked_darks":null,"candidates":0,"invoice":"Closed by you","received_darks":0,)"
                       R"("reference":"closed","settlement":"closed","tip_height":13,"view_only":true})"),
            std::string::npos)
      << r.out;
}

TEST_F(TillReport, AFailedReplayPrintsNoReport) {
  ASSERT_EQ(run({"address"}).status, 0);
  invoice("inv-7.json", R"({"reference":"inv-7","amount_darks":5000,"description":"","created_unix":1})");
  // One flipped bit makes the stored root disagree with the replayed outputs. resolve() must
  // follow the flip because it works on the changed block; the error expected is the root's own,
  // and no line about the paid invoice may appear.
  chain_.blocks()[5].header.utxo_root[0] ^= 1;
  testing::resolve(chain_.blocks()[5]);
  const Outcome r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: UTXO root mismatch\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(TillReport, NoInvoicePrintsNothingAfterAGoodReplay) {
  ASSERT_EQ(run({"address"}).status, 0);
  // Empty output alone would look like the failed replay above; the zero status tells the two
  // apart.
  const Outcome r = report();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quintaros::till_app
