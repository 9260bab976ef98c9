// The start-up checks over crafted till directories: each case spoils one thing and must
// fail with its exact message, having written nothing.
#include "quintaros-till/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "quintaros-till/private_file.h"
#include "support/files.h"
#include "till_fixture.h"
#include "types/bytes.h"

namespace quintaros::till_app {
namespace {

using quintaros::testing::read_file;
using quintaros::testing::write_file;
using testing::TillDir;
namespace fs = std::filesystem;

// Runs start_up on a real directory tree that TillDir sets up in good order and a case then
// spoils. The parameterised test looks at the last text of the error chain and compares snapshots
// taken before and after the call, so a refusal that leaves a trace is caught. A second test
// checks the headline placed above that text, and the last one covers the invoice folder that a
// successful start creates. Every key in the cases is derived from the one wallet below.
const auto kWallet = quintaros::testing::Wallet::from_byte(7);
// The text is the prefix "qrview1" of 7 characters and then 128 hex digits: the scalar at 7 to 70
// and the spend key from 71 on. The cases below cut and replace it at these offsets, so a change
// of the format has to be followed there.
const std::string kKey = testing::view_key_text(kWallet);
// A uid that is not ours; only root can hand a file to it.
constexpr uid_t kStranger = 65534;

struct Case {
  const char* name;
  // Gets a directory that would pass as it stands, so what this changes is the sole reason for a
  // refusal.
  std::function<void(const TillDir&)> spoil;
  std::string network = "devnet";
  std::string error;  // empty: start-up succeeds
  // Set for the cases that use chown, whose result they drop; without root the file would keep its
  // owner and the case would test nothing.
  bool needs_root = false;
};

// The cast keeps toupper defined for negative char values. The key case passes only the digits, so
// the prefix stays in lower case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The rewritten file must still be readable by its owner alone, or the key cases that expect
// success would fail.
void key_text(const TillDir& t, const std::string& text) { write_file(t.key(), text); }

// For the directory only write access by others counts: 0755 passes, 0775 and 0757 do not. For the
// key file read access is already too much, as 0640 and 0604 show. The size limit includes blanks:
// the 135 characters of the key and 889 spaces make 1024 and pass, one more space does not.
const Case kCases[] = {
    {"good", [](const TillDir&) {}, "devnet", ""},
    {"directory readable by others", [](const TillDir& t) { ::chmod(t.dir().c_str(), 0755); }, "devnet", ""},
    {"network mainnet", [](const TillDir&) {}, "mainnet", std::string(msg::kDevnetOnly)},
    {"network Devnet", [](const TillDir&) {}, "Devnet", std::string(msg::kDevnetOnly)},
    {"directory missing", [](const TillDir& t) { fs::remove_all(t.dir()); }, "devnet",
     "No such file or directory (os error 2)"},
    {"directory a symbolic link",
     [](const TillDir& t) {
       // The real directory stays good and is only moved, so the link itself is what must be
       // refused.
       fs::rename(t.dir(), t.root() / "real");
       fs::create_directory_symlink(t.root() / "real", t.dir());
     },
     "devnet", std::string(msg::kNotTillDirectory)},
    {"directory a file",
     [](const TillDir& t) {
       fs::remove_all(t.dir());
       write_file(t.dir(), "x");
     },
     "devnet", std::string(msg::kNotTillDirectory)},
    {"directory group-writable", [](const TillDir& t) { ::chmod(t.dir().c_str(), 0775); }, "devnet",
     std::string(msg::kTillDirectoryAccess)},
    {"directory world-writable", [](const TillDir& t) { ::chmod(t.dir().c_str(), 0757); }, "devnet",
     std::string(msg::kTillDirectoryAccess)},
    {"directory of another owner", [](const TillDir& t) { (void)::chown(t.dir().c_str(), kStranger, kStranger); },
     "devnet", std::string(msg::kTillDirectoryAccess), true},
    {"marker missing", [](const TillDir& t) { fs::remove(t.dir() / ".quintaros-checkout-devnet"); }, "devnet",
     "No such file or directory (os error 2)"},
    {"marker without line feed", [](const TillDir& t) { write_file(t.dir() / ".quintaros-checkout-devnet", "devnet"); },
     "devnet", std::string(msg::kMissingMarker)},
    {"marker with an extra line",
     [](const TillDir& t) { write_file(t.dir() / ".quintaros-checkout-devnet", "devnet\n\n"); }, "devnet",
     std::string(msg::kMissingMarker)},
    {"marker of another network",
     [](const TillDir& t) { write_file(t.dir() / ".quintaros-checkout-devnet", "testnet\n"); }, "devnet",
     std::string(msg::kMissingMarker)},
    {"marker not UTF-8", [](const TillDir& t) { write_file(t.dir() / ".quintaros-checkout-devnet", "\xff\n"); },
     "devnet", "stream did not contain valid UTF-8"},
    {"key file missing", [](const TillDir& t) { fs::remove(t.key()); }, "devnet",
     "No such file or directory (os error 2)"},
    {"key file a symbolic link",
     [](const TillDir& t) {
       // The target keeps its content and mode, so following the link would find a valid key. It
       // stays under root(), where the snapshot sees it.
       fs::rename(t.key(), t.root() / "real.key");
       fs::create_symlink(t.root() / "real.key", t.key());
     },
     "devnet", std::string(msg::kNotBoundedRegular)},
    {"key file a directory",
     [](const TillDir& t) {
       // The mode 0700 set below keeps group and others out, so the refusal is about the type of
       // the entry and not about access.
       fs::remove(t.key());
       fs::create_directory(t.key());
       ::chmod(t.key().c_str(), 0700);
     },
     "devnet", std::string(msg::kNotBoundedRegular)},
    {"key file of 1025 bytes", [](const TillDir& t) { key_text(t, kKey + std::string(1025 - kKey.size(), ' ')); },
     "devnet", std::string(msg::kNotBoundedRegular)},
    {"key file of 1024 bytes", [](const TillDir& t) { key_text(t, kKey + std::string(1024 - kKey.size(), ' ')); },
     "devnet", ""},
    {"key file group-readable", [](const TillDir& t) { ::chmod(t.key().c_str(), 0640); }, "devnet",
     std::string(msg::kNotOwnerOnly)},
    {"key file world-readable", [](const TillDir& t) { ::chmod(t.key().c_str(), 0604); }, "devnet",
     std::string(msg::kNotOwnerOnly)},
    {"key file with a second link", [](const TillDir& t) { fs::create_hard_link(t.key(), t.root() / "copy.key"); },
     "devnet", std::string(msg::kNotOwnerOnly)},
    {"key file of another owner", [](const TillDir& t) { (void)::chown(t.key().c_str(), kStranger, kStranger); },
     "devnet", std::string(msg::kNotOwnerOnly), true},
    {"key with spaces around", [](const TillDir& t) { key_text(t, "  \t" + kKey + " \r\n"); }, "devnet", ""},
    {"key in upper case", [](const TillDir& t) { key_text(t, "qrview1" + upper(kKey.substr(7))); }, "devnet", ""},
    {"key without prefix", [](const TillDir& t) { key_text(t, kKey.substr(7)); }, "devnet",
     std::string(msg::kInvalidViewKey)},
    {"key of 126 digits", [](const TillDir& t) { key_text(t, kKey.substr(0, kKey.size() - 2)); }, "devnet",
     std::string(msg::kInvalidViewKey)},
    {"key of 130 digits", [](const TillDir& t) { key_text(t, kKey + "00"); }, "devnet",
     std::string(msg::kInvalidViewKey)},
    {"key of an odd length", [](const TillDir& t) { key_text(t, kKey + "0"); }, "devnet",
     std::string(msg::kInvalidViewKey)},
    {"key with a non-hex digit", [](const TillDir& t) { key_text(t, kKey.substr(0, 20) + "g" + kKey.substr(21)); },
     "devnet", std::string(msg::kInvalidViewKey)},
    {"key with a scalar not reduced",
     [](const TillDir& t) { key_text(t, "qrview1" + std::string(64, 'f') + kKey.substr(71)); }, "devnet",
     std::string(msg::kInvalidViewKey)},
    {"key whose spend key is no point",
     [](const TillDir& t) { key_text(t, kKey.substr(0, 71) + std::string(64, 'f')); }, "devnet",
     std::string(msg::kInvalidViewKeyPoints)},
    {"invoices a file", [](const TillDir& t) { write_file(t.invoices(), ""); }, "devnet",
     std::string(msg::kInvalidInvoiceDirectory)},
    {"invoices a link to a directory",
     [](const TillDir& t) {
       // The target is a proper directory, which shows that a link is refused even when it leads
       // to one. Because it lies under root(), a file written through the link would show in the
       // snapshot.
       fs::create_directory(t.root() / "elsewhere");
       fs::create_directory_symlink(t.root() / "elsewhere", t.invoices());
     },
     "devnet", std::string(msg::kInvalidInvoiceDirectory)},
};

// The body below runs once for each entry of kCases, so a skip or a failed ASSERT ends that one
// case and the others still run.
class StartUp : public ::testing::TestWithParam<Case> {};

TEST_P(StartUp, FailsWithItsMessageAndWritesNothing) {
  const Case& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another owner";
  TillDir t(kWallet);
  c.spoil(t);
  // Has to be taken after the spoiling and before start_up, so that the only changes it can reveal
  // are those of start_up.
  const auto before = testing::snapshot(t.root());
  auto till = start_up(c.network, t.dir(), t.key());
  if (c.error.empty()) {
    ASSERT_TRUE(till.has_value()) << till.error().message();
    // The till is given only the view key, so the wallet's address must come out of that.
    EXPECT_EQ(till->address, kWallet.address);
    // A good start creates this folder, which is why the success branch returns before the
    // snapshots are compared.
    EXPECT_TRUE(fs::is_directory(t.invoices()));
    return;
  }
  ASSERT_FALSE(till.has_value());
  EXPECT_EQ(till.error().chain().back(), c.error);  // the refusal itself, under any headline
  EXPECT_EQ(testing::snapshot(t.root()), before);
}

// A refusal about a file names the file and the command that mends it, above the
// refusal's own text.
TEST(StartUpHeadlines, NameTheFileAndTheFix) {
  struct Headline {
    std::string name;
    std::function<void(const TillDir&)> spoil;
    // A function and not a text, because the paths are known only once the case has its TillDir.
    std::function<std::string(const TillDir&)> headline;
    std::string cause;
  };
  // Shared by the missing and the wrong marker: the same command mends both, and only the cause
  // below the headline differs.
  const auto marker_headline = [](const TillDir& t) {
    const std::string m = (t.dir() / kMarkerName).string();
    // The doubled backslash puts \n into the message as two characters, which printf turns into
    // the line feed the marker must end with.
    return "the till directory has no Devnet marker " + m + "; create it with: printf 'devnet\\n' > " + m;
  };
  const std::vector<Headline> cases = {
      {"directory missing", [](const TillDir& t) { fs::remove_all(t.dir()); },
       [](const TillDir& t) {
         return "cannot use " + t.dir().string() + " as the till directory (--datadir); create it for the till " +
                "alone with: mkdir -m 700 " + t.dir().string();
       },
       "No such file or directory (os error 2)"},
      {"marker missing", [](const TillDir& t) { fs::remove(t.dir() / kMarkerName); }, marker_headline,
       "No such file or directory (os error 2)"},
      {"marker wrong", [](const TillDir& t) { write_file(t.dir() / kMarkerName, "mainnet\n"); }, marker_headline,
       std::string(msg::kMissingMarker)},
      {"key file missing", [](const TillDir& t) { fs::remove(t.key()); },
       [](const TillDir& t) {
         return "cannot read the view key file " + t.key().string() + " (--view-key-file); save the key that " +
                "`quintaros-wallet export-view-key` prints there, then run: chmod 600 " + t.key().string();
       },
       "No such file or directory (os error 2)"},
      {"key file 0644", [](const TillDir& t) { ::chmod(t.key().c_str(), 0644); },
       [](const TillDir& t) {
         // This headline names both reasons behind kNotOwnerOnly, the access bits and a second
         // link, as the cause does not tell them apart.
         return "the view key file " + t.key().string() + " may be read by others or has another link; keep one " +
                "copy and run: chmod 600 " + t.key().string();
       },
       std::string(msg::kNotOwnerOnly)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TillDir t(kWallet);
    c.spoil(t);
    auto till = start_up("devnet", t.dir(), t.key());
    ASSERT_FALSE(till.has_value());
    // Comparing the whole chain fixes the order, headline first and cause last, and rules out a
    // third text between them.
    EXPECT_EQ(till.error().chain(), (std::vector<std::string>{c.headline(t), c.cause}));
  }
}

// gtest takes only letters, digits and underscores in these names, so "key file of 1025 bytes"
// becomes key_file_of_1025_bytes. Names in kCases must still differ after this, as gtest refuses
// duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::ValuesIn(kCases), [](const auto& param_info) {
  std::string name = param_info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(StartUpInvoices, AMissingFolderIsCreatedForItsOwnerAloneAndAnExistingOneKept) {
  TillDir t(kWallet);
  // With a umask of 0 the mode seen below is the one start_up asked for; a strict umask such as
  // 077 could turn a careless 0777 into 0700 and hide it. The umask belongs to the whole process,
  // so it is put back before the first ASSERT can leave the test.
  const mode_t umask_before = ::umask(0);
  auto till = start_up("devnet", t.dir(), t.key());
  ::umask(umask_before);
  ASSERT_TRUE(till.has_value());
  struct ::stat st {};
  // lstat does not follow links, so a symbolic link to a directory would fail the check below.
  ASSERT_EQ(::lstat(t.invoices().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Serves as a mark: if the second start emptied or replaced the folder, this file would be gone.
  write_file(t.invoices() / "kept.json", "x");
  ASSERT_TRUE(start_up("devnet", t.dir(), t.key()).has_value());
  EXPECT_EQ(read_file(t.invoices() / "kept.json"), "x");
}

}  // namespace
}  // namespace quintaros::till_app
