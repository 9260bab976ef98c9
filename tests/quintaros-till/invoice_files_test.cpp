// Invoice files: the stage-and-link creation under injected failures and crashes, the
// limits and rules of a new invoice, and the checks of reading them back.
#include "quintaros-till/invoice_files.h"

#include <sys/stat.h>

#include "quintaros-till/private_file.h"
#include "storage/fault_env.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/clock.h"

namespace quintaros::till_app {
namespace {

using quintaros::testing::FaultEnv;
using quintaros::testing::read_file;
using quintaros::testing::write_file;
namespace fs = std::filesystem;

// Must equal created_unix in kWhole, as the tests compare the file text exactly.
constexpr uint64_t kNow = 1'800'000'000;
// The stage name is made of the process id and a random number. The fixture fixes that number at
// 42, so the logged names can be compared in full.
const std::string kStage = ".stage-" + std::to_string(::getpid()) + "-42";

InvoiceCommand request(std::string reference, uint64_t darks = 5000) {
  return InvoiceCommand{std::move(reference), darks, "", std::nullopt};
}

// Gives each test an empty invoice folder, a clock that stands at kNow and a fixed random source,
// so that file names, contents and the order of file operations can be predicted exactly.
class InvoiceFiles : public ::testing::Test {
 protected:
  InvoiceFiles() {
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0700);
  }
  fs::path dir() const { return tmp_.path() / "invoices"; }
  // Taking the environment as a parameter lets a test pass a FaultEnv that logs or breaks the file
  // operations; the shorter overload uses the real file system.
  std::expected<wallet::counter::Invoice, types::Error> create(storage::Env& env, const InvoiceCommand& r) {
    return create_invoice(env, dir(), r, clock_, [] { return uint64_t{42}; });
  }
  std::expected<wallet::counter::Invoice, types::Error> create(const InvoiceCommand& r) {
    return create(storage::Env::posix(), r);
  }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The iterator also returns names that start with a dot, so a forgotten stage file shows up in
    // the result.
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The mode is set after writing, because the umask would otherwise affect it. Reading refuses
  // files that others can read, so the default is 0600.
  void put(const std::string& name, const std::string& text, mode_t mode = 0600) {
    write_file(dir() / name, text);
    ::chmod((dir() / name).c_str(), mode);
  }

  quintaros::testing::TempDir tmp_;
  types::ManualClock clock_{kNow};
};

const std::string kWhole =
    R"({"reference":"inv-1","amount_darks":5000,"description":"","created_unix":1800000000,"expires_unix":null})";

// The order is what makes creation durable. The bytes are synced before the link, so the final
// name cannot appear with partial contents after a crash, and the folder is synced after it, so
// the new name itself survives. A hard link also fails on an existing name, where a rename would
// replace it.
TEST_F(InvoiceFiles, TheFileIsStagedSyncedLinkedAndTheFolderSynced) {
  FaultEnv env;
  auto made = create(env, request("inv-1"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(env.log, (std::vector<std::string>{"open-exclusive-private " + kStage, "append " + kStage, "sync " + kStage,
                                               "link inv-1.json", "remove " + kStage, "sync-dir", "close " + kStage}));
  EXPECT_EQ(read_file(dir() / "inv-1.json"), kWhole);
  EXPECT_EQ(names(), std::vector<std::string>{"inv-1.json"});
  // lstat does not follow symbolic links, so the mode is that of the entry itself; the mask keeps
  // the nine permission bits.
  struct ::stat st {};
  ::lstat((dir() / "inv-1.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every step failing once, and the process dying at every step (the unsynced bytes then
// lost): the invoice is absent or whole, and no stage file is left by a failure.
TEST_F(InvoiceFiles, AFailedOrCrashedStepLeavesNoFileOrTheWholeInvoice) {
  for (bool crash : {false, true}) {
    // The six steps are open, append, sync, link, sync-dir and close. Removing the stage file is
    // logged but not counted.
    for (int step = 1; step <= 6; ++step) {
      SCOPED_TRACE((crash ? "crash at " : "fail at ") + std::to_string(step));
      // A fresh folder for each round matters: an invoice left by an earlier round would make the
      // link fail for another reason.
      fs::remove_all(dir());
      fs::create_directory(dir());
      FaultEnv env;
      (crash ? env.crash_at : env.fail_at) = step;
      auto made = create(env, request("inv-1"));
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message(), "Input/output error (os error 5)");
      // Only a crash loses unsynced bytes; after a plain failure the process lives on and its
      // writes stay.
      if (crash) env.drop_unsynced();
      const auto left = names();
      // The name exists only once the link is made; the folder's synchronisation and the
      // close come after it.
      std::vector<std::string> counted;  // removals never fail, so they are not steps
      for (const auto& e : env.log)
        if (!e.starts_with("remove ")) counted.push_back(e);
      // Looks for the link among the steps completed before the broken one. At step 4 the link
      // itself breaks, so three steps are searched and the folder must be empty. At steps 5 and 6
      // the link is found and the whole invoice must be there, although the call reported an
      // error: a caller that tries again will find the reference taken.
      const bool linked =
          std::find(counted.begin(), counted.begin() + step - 1, "link inv-1.json") != counted.begin() + step - 1;
      if (linked) {
        EXPECT_EQ(left, std::vector<std::string>{"inv-1.json"});
        EXPECT_EQ(read_file(dir() / "inv-1.json"), kWhole);
      } else {
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(left.empty()) << left.front();
      }
    }
  }
}

// The second request asks 9 darks instead of 5000, so an overwrite would show in the file text.
TEST_F(InvoiceFiles, ASecondInvoiceOfOneReferenceIsRefusedAndTheFirstKept) {
  ASSERT_TRUE(create(request("inv-1")).has_value());
  auto again = create(request("inv-1", 9));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir() / "inv-1.json"), kWhole);
  EXPECT_EQ(names(), std::vector<std::string>{"inv-1.json"});
}

// The 1999 files leave room for exactly one more: the 2000th invoice is created and the next
// refused. The three other names have no .json extension by the rule used, so counting them would
// already refuse the first request. The files are empty, which shows that creation counts names
// without parsing contents.
TEST_F(InvoiceFiles, TheLimitCountsJsonNamesOnly) {
  for (int i = 0; i < 1999; ++i) put("i" + std::to_string(i) + ".json", "");
  put(".json", "");
  put(".stage-1-2", "");
  put("notes.JSON", "");
  ASSERT_TRUE(create(request("inv-2000")).has_value());
  auto over = create(request("inv-2001"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), msg::kInvoiceLimitReached);
  EXPECT_FALSE(fs::exists(dir() / "inv-2001.json"));
}

struct NewCase {
  const char* name;
  InvoiceCommand request;
  std::string error;  // empty: created
};

const std::string k48(48, 'r');
// The cases sit in pairs on both sides of a limit: 48 and 49 characters for a reference, 64 and 65
// bytes for a description, and 604'800 seconds, which is 7 * 86'400, against one more.
const NewCase kNewCases[] = {
    {"reference of 48", request(k48), ""},
    {"reference of 49", request(k48 + "r"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference empty", request(""), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference starting with a dash", request("-a"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference starting with an underscore", request("_a"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference with a dot", request("a.b"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference with a space", request("a b"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"reference with a slash", request("a/b"), std::string(msg::kInvalidReferenceOrExpiry)},
    {"expires in 0", {"a", 5, "", 0}, std::string(msg::kInvalidReferenceOrExpiry)},
    {"expires in seven days", {"a", 5, "", 604'800}, ""},
    {"expires in seven days and a second", {"a", 5, "", 604'801}, std::string(msg::kInvalidReferenceOrExpiry)},
    {"zero darks", request("a", 0),
     "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
    {"more darks than exist", request("a", 9'000'000'000'000'001), "That is more TAVRO than will ever exist."},
    {"description of 64", {"a", 5, std::string(64, 'd'), std::nullopt}, ""},
    {"description of 65 bytes", {"a", 5, std::string(65, 'd'), std::nullopt}, std::string(msg::kInvalidDescription)},
    {"description of 33 two-byte letters",
     {"a", 5,
      [] {
        // 33 letters of two bytes make 66 bytes, over the limit of 64, although the letter count
        // is far below it: the limit is in bytes.
        std::string s;
        for (int i = 0; i < 33; ++i) s += "\xc3\xa9";
        return s;
      }(),
      std::nullopt},
     std::string(msg::kInvalidDescription)},
    {"description with a tab", {"a", 5, "a\tb", std::nullopt}, std::string(msg::kInvalidDescription)},
    {"description with a C1 control",
     {"a", 5,
      "a\xc2\x85"
      "b",
      std::nullopt},
     std::string(msg::kInvalidDescription)},
    {"description with a letter after the controls", {"a", 5, "caf\xc3\xa9", std::nullopt}, ""},
};

// An accepted invoice is read back and must equal the returned one, so writer and reader have to
// agree on the format. A refused one must leave the folder empty.
TEST_F(InvoiceFiles, ANewInvoiceFollowsTheRules) {
  for (const NewCase& c : kNewCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directory(dir());
    auto made = create(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().message();
      // The file is named after the reference and holds the invoice.
      auto back = read_invoices(dir());
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_EQ(back->size(), 1u);
      EXPECT_EQ(back->front(), *made);
      EXPECT_EQ(names(), std::vector<std::string>{c.request.reference + ".json"});
      // The request gives a duration and the file stores a moment: 604'800 becomes kNow + 604'800.
      // Without a duration there is no expiry.
      EXPECT_EQ(made->expires_unix, c.request.expires_in ? std::optional(kNow + *c.request.expires_in) : std::nullopt);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message(), c.error);
      EXPECT_TRUE(names().empty());
    }
  }
}

struct ReadCase {
  const char* name;
  std::string file;
  std::string text;
  mode_t mode;
  std::string error;  // empty: read
};

// The reference must match the file name without its extension, so this text is valid only as
// a.json.
const std::string kGood = R"({"reference":"a","amount_darks":5,"description":"","created_unix":1,"expires_unix":null})";
// Unknown keys and absent optional ones are accepted, but a repeated key or a missing creation
// time is refused. The padding brings the size to 8193 bytes, one over the limit, with white space
// that would be harmless in a shorter file. The a.txt case has both bad text and a loose mode and
// still passes, since names without the extension are skipped.
const ReadCase kReadCases[] = {
    {"good", "a.json", kGood, 0600, ""},
    {"an extra key", "a.json", R"({"reference":"a","created_unix":1,"description":"","tip":3})", 0600, ""},
    {"white space after the value", "a.json", kGood + " \n", 0600, ""},
    {"moved to another name", "b.json", kGood, 0600, std::string(msg::kInvoiceIdentityMismatch)},
    {"reference with spaces around", "a.json", R"({"reference":" a ","created_unix":1,"description":""})", 0600,
     std::string(msg::kInvoiceIdentityMismatch)},
    {"reference out of rule", "a.b.json", R"({"reference":"a.b","created_unix":1,"description":""})", 0600,
     std::string(msg::kInvoiceIdentityMismatch)},
    {"readable by others", "a.json", kGood, 0644, std::string(msg::kNotOwnerOnly)},
    {"larger than 8192 bytes", "a.json", kGood + std::string(8193 - kGood.size(), ' '), 0600,
     std::string(msg::kNotBoundedRegular)},
    {"a key twice", "a.json", R"({"reference":"a","reference":"a","created_unix":1,"description":""})", 0600,
     "duplicate field `reference`"},
    {"no creation time", "a.json", R"({"reference":"a","description":""})", 0600, "missing field `created_unix`"},
    {"zero darks", "a.json", R"({"reference":"a","amount_darks":0,"created_unix":1,"description":""})", 0600,
     "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
    {"not a json name", "a.txt", "junk", 0644, ""},
};

TEST_F(InvoiceFiles, ReadingChecksEachFile) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directory(dir());
    put(c.file, c.text, c.mode);
    auto read = read_invoices(dir());
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      // Only a part is compared, because the reader may add the file's path and advice to the
      // message.
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
}

TEST_F(InvoiceFiles, ALooseModeNamesTheFileAndTheFix) {
  put("a.json", kGood, 0644);
  auto read = read_invoices(dir());
  ASSERT_FALSE(read.has_value());
  const std::string path = (dir() / "a.json").string();
  EXPECT_EQ(read.error().message(), std::string(msg::kNotOwnerOnly) + " (invoice " + path +
                                        "; keep one link and run: chmod 600 " + path + ")");
}

// Each file needs its own reference, as a name that differs from its contents would be refused
// first. Exactly kMaxInvoices files are read; one more fails the whole read instead of returning a
// shortened list.
TEST_F(InvoiceFiles, ReadingRefusesMoreThanTheLimit) {
  for (size_t i = 0; i < kMaxInvoices; ++i) {
    const std::string ref = "i" + std::to_string(i);
    put(ref + ".json", R"({"reference":")" + ref + R"(","created_unix":1,"description":""})");
  }
  auto all = read_invoices(dir());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), kMaxInvoices);
  put("over.json", R"({"reference":"over","created_unix":1,"description":""})");
  auto over = read_invoices(dir());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), msg::kInvoiceLimitExceeded);
}

// A leading dot starts a hidden name and not an extension, so ".json" does not count. The
// comparison is case-sensitive, and only the part after the last dot matters, which keeps
// "a.json.tmp" out.
TEST(InvoiceNames, TheExtensionFollowsTheLastDot) {
  EXPECT_TRUE(has_json_extension("a.json"));
  EXPECT_TRUE(has_json_extension("a.b.json"));
  EXPECT_FALSE(has_json_extension(".json"));
  EXPECT_FALSE(has_json_extension("a.JSON"));
  EXPECT_FALSE(has_json_extension("a.json.tmp"));
  EXPECT_FALSE(has_json_extension("json"));
}

}  // namespace
}  // namespace quintaros::till_app
