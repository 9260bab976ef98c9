/*
 * Exercises the wallet's on-disk life against real temporary directories: a seed file, a JSON
 * database named after it, and a ".tmp" file that a save writes and then renames over the
 * database. Tests open a wallet with open_at, change the records through file(), call save(), and
 * then compare raw file bytes, permission bits and exact error texts. Reopening the same directory
 * is the usual proof that what was left on disk is still usable. Most tests run on the POSIX Env;
 * the last swaps in a FaultEnv, which logs storage calls by name and can make a chosen one fail.
 * The remaining tests cover scalar decoding and text shortening.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "crypto/ristretto.h"
#include "storage/fault_env.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/bytes.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using types::NetworkId;

// Uses lstat so that a symbolic link is reported as itself, not as its target. The mask keeps the
// set-id and sticky bits along with the nine permission bits, so comparing with 0700 also rules
// those out. If lstat fails, the expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) { return testing::read_file(p); }
void put(const fs::path& p, std::string_view s) { testing::write_file(p, s); }

// The bytes 00 to 1f in order: 64 digits for 32 bytes. Cases below cut or prefix this text to get
// malformed seeds of a known length.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(WalletOpen, FirstUseCreatesPrivateFilesAndSecondUseReadsThem) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  // Declared outside the block so that it outlives the first wallet; the second opening can then
  // agree with it only by deriving the address from what is on disk.
  std::string address;
  {
    auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    address = w->address_string();
  }
  EXPECT_EQ(mode_of(dir), 0700u);
  // Neither "a" nor "b" existed, so the opening had to create both. Checking the parent too
  // catches an implementation that restricts only the last folder.
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  const std::string seed = slurp(dir / "wallet.seed");
  ASSERT_EQ(seed.size(), 64u);
  // The seed is stored as bare lower-case hex: with the size of 64 above, this leaves no room for
  // a newline or a prefix.
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "wallet.seed"), 0600u);
  EXPECT_EQ(mode_of(dir / "wallet.seed.outputs.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "wallet.seed.outputs.json.tmp"));
  // A new database is byte for byte what write_wallet_file gives for a default WalletFile, so
  // nothing specific to this wallet is recorded in it at creation.
  EXPECT_EQ(slurp(dir / "wallet.seed.outputs.json"), write_wallet_file(WalletFile{}));
  // Nothing but the seed, the database and the lock is left behind (no seed temporary).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"wallet.seed", "wallet.seed.outputs.json", "wallet.seed.lock"}));

  ::chmod((dir / "wallet.seed").c_str(), 0644);
  // The seed was just loosened to 0644. Opening an existing wallet has to bring it back to 0600
  // and leave its contents alone, which the last two checks confirm.
  auto again = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(again.has_value()) << again.error().report();
  EXPECT_EQ(again->address_string(), address);
  EXPECT_EQ(slurp(dir / "wallet.seed"), seed);
  EXPECT_EQ(mode_of(dir / "wallet.seed"), 0600u);
}

// A kill inside a save leaves the temporary beside a complete database. The rename is
// the commit point, so the database is the last save: the wallet opens it, and keeps the
// temporary under a name that says what it is, never over an earlier one.
TEST(WalletOpen, UnfinishedSaveBesideAReadableDatabaseIsSetAside) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  {
    auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    // A value other than the default, so a later opening that reads 7 must have loaded this save
    // and not started from an empty database.
    w->file().scanned_to = 7;
    ASSERT_TRUE(w->save().has_value());
  }
  const std::string db = slurp(dir / "wallet.seed.outputs.json");
  // Two interrupted saves in a row. In the first round the plain name is free; in the second it is
  // taken by the first round's file, so the wallet has to move on to the "-2" suffix.
  for (const std::string aside : {"wallet.seed.outputs.json.unfinished-save", "wallet.seed.outputs.json.unfinished-save-2"}) {
    SCOPED_TRACE(aside);
    // Including the target name makes the two partial texts differ. If the second round overwrote
    // the first file, identical contents would hide it.
    const std::string partial = "{\"outputs\": [" + aside;  // cut short, as a kill leaves it
    put(dir / "wallet.seed.outputs.json.tmp", partial);
    auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    EXPECT_EQ(w->file().scanned_to, 7u);
    EXPECT_FALSE(fs::exists(dir / "wallet.seed.outputs.json.tmp"));
    EXPECT_EQ(slurp(dir / aside), partial);
    EXPECT_EQ(slurp(dir / "wallet.seed.outputs.json"), db);
    // Comparing the whole vector also checks that exactly one notice is raised, and that it names
    // the old path, the new path and the database that was used.
    EXPECT_EQ(w->notices(),
              (std::vector<std::string>{"WARN unfinished wallet database save set aside: " +
                                        (dir / "wallet.seed.outputs.json.tmp").string() + " is now " +
                                        (dir / aside).string() + "; " + (dir / "wallet.seed.outputs.json").string() +
                                        " is the last completed save and was opened"}));
  }
  // Looks at the first file again after the second round: it must still hold the first round's
  // text.
  EXPECT_EQ(slurp(dir / "wallet.seed.outputs.json.unfinished-save"), "{\"outputs\": [wallet.seed.outputs.json.unfinished-save");
  // A clean opening has nothing to say.
  auto clean = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->notices().empty());
}

TEST(WalletOpen, LostDatabaseStartsAfreshWithTheSameSeed) {
  TempDir tmp;
  std::string address;
  {
    auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    // Marks the database with a non-default value so that its loss is visible after the reopening.
    w->file().scanned_to = 9;
    ASSERT_TRUE(w->save().has_value());
    address = w->address_string();
  }
  fs::remove(tmp.path() / "wallet.seed.outputs.json");
  auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value()) << w.error().report();
  EXPECT_EQ(w->address_string(), address);
  // The address survives because it comes from the seed, while the records do not: scanned_to is
  // back at its default instead of 9. The next check shows that the opening also writes the fresh
  // database to disk.
  EXPECT_EQ(w->file(), WalletFile{});
  EXPECT_TRUE(fs::exists(tmp.path() / "wallet.seed.outputs.json"));
}

TEST(WalletOpen, KeysTextsFromAKnownSeed) {
  TempDir tmp;
  // Blanks before the digits and a newline after them must be tolerated, as a hand-edited seed
  // file may well have them.
  put(tmp.path() / "wallet.seed", "  " + kSeedHex + "\n");
  auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value()) << w.error().report();
  auto seed = types::from_hex(kSeedHex);
  // Derives the keys directly from the 32 bytes, without the wallet, to give an independent
  // expected value for the address and the view key.
  const auto keys = crypto::WalletKeys::from_seed(std::span<const uint8_t, 32>(seed->data(), 32));
  EXPECT_EQ(w->address_string(), keys.address().encode());
  const std::string view = w->view_key_string();
  // The length is 7 characters of prefix, 64 digits of the scan secret and 64 digits of the public
  // spend key: 7 + 64 + 64 = 135. The offsets 7 and 71 below follow from this.
  ASSERT_EQ(view.size(), 135u);
  EXPECT_EQ(view.substr(0, 7), "qrview1");
  EXPECT_EQ(view.substr(7, 64), types::to_hex(keys.scan_secret().to_bytes()));
  // Only the public half of the spend key appears in the view key; the scan secret is the one
  // secret in it.
  EXPECT_EQ(view.substr(71), types::to_hex(keys.address().spend_public));
  // Upper-case digits open the same wallet.
  TempDir upper;
  std::string up = kSeedHex;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(upper.path() / "wallet.seed", up);
  EXPECT_EQ(Wallet::open_at(upper.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix())->address_string(), w->address_string());
}

// Each case prepares a directory, then opening must fail with the message and leave the
// listed files as they were.
TEST(WalletOpen, RefusalsTable) {
  const std::string vault =
      "Encrypted wallet or interrupted vault migration found. Open the vault; plaintext fallback and replacement "
      "seeds are disabled.";
  const std::string orphan =
      "Wallet database exists but its seed is missing. Preserve the database and recover the original seed; no "
      "replacement seed was created.";
  // "{dir}" stands for the wallet's folder.
  const std::string unfinished_alone =
      "Unfinished wallet database save found: {dir}/wallet.seed.outputs.json.tmp has no database beside it. Keep "
      "{dir}/wallet.seed.outputs.json.tmp: it may be the only copy of this wallet's records. Once it reads as a wallet "
      "database, rename it to {dir}/wallet.seed.outputs.json and open the wallet again.";
  const std::string unfinished_damaged =
      "Unfinished wallet database save found, and {dir}/wallet.seed.outputs.json does not read as a wallet database. "
      "Preserve both {dir}/wallet.seed.outputs.json and {dir}/wallet.seed.outputs.json.tmp and resolve the "
      "interrupted save before opening the wallet.";
  const std::string damaged = "wallet database is damaged or unsupported; original file preserved";
  // One refusal: how to set up the folder and which error chain must come back. The texts may
  // contain "{dir}", because the temporary path is not known until the case runs.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string error;
    std::string cause;  // empty: none checked
    bool dir_created;
    std::string headline = "";  // the line naming the file and the fix above `error`; empty: none
  };
  const std::string not_seed =
      "{dir}/wallet.seed is not a wallet seed; restore the seed file from its backup, or point --seed-file at the "
      "right file";
  const std::string no_database =
      "cannot open the wallet database {dir}/wallet.seed.outputs.json; restore it from its backup, or move it aside "
      "and run sync to rebuild it from the seed (sent payments and receipts are kept only in it)";
  const std::vector<Case> cases = {
      {"vault file", [](const fs::path& d) { fs::create_directories(d); put(d / "wallet.seed.vault", ""); }, vault, "", true},
      {"vault dangling link",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The link's target does not exist, so a check that follows links would report no vault
         // here and carry on. The marker has to count by its name alone.
         fs::create_symlink(d / "nowhere", d / "wallet.seed.vault");
       },
       vault, "", true},
      {"database without seed",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The database is well formed and holds no outputs, yet it still blocks the creation of a
         // new seed: its presence is what counts.
         put(d / "wallet.seed.outputs.json", R"({"outputs":[],"scanned_to":0})");
       },
       orphan, "", true},
      {"leftover temporary, first use",
       [](const fs::path& d) {
         fs::create_directories(d);
         // Neither seed nor database is present, which would otherwise look like a first use. An
         // empty temporary is enough to stop the wallet from treating it as one.
         put(d / "wallet.seed.outputs.json.tmp", "");
       },
       unfinished_alone, "", true},
      {"leftover temporary beside a damaged database",
       [](const fs::path& d) {
         fs::create_directories(d);
         put(d / "wallet.seed", kSeedHex);
         // The closing brace is missing, so this database cannot be parsed, while the temporary
         // beside it is complete. The wallet must still refuse and not promote the temporary by
         // itself.
         put(d / "wallet.seed.outputs.json", R"({"outputs":[])");
         put(d / "wallet.seed.outputs.json.tmp", R"({"outputs":[],"scanned_to":0})");
       },
       unfinished_damaged, "", true},
      {"seed of 62 digits", [](const fs::path& d) { fs::create_directories(d); put(d / "wallet.seed", kSeedHex.substr(2)); },
       "seed must be 32 bytes of hex", "", true, not_seed},
      {"seed of 63 digits", [](const fs::path& d) { fs::create_directories(d); put(d / "wallet.seed", kSeedHex.substr(1)); },
       "seed file is not hex", "Odd number of digits", true, not_seed},
      {"seed with a letter",
       [](const fs::path& d) {
         fs::create_directories(d);
         // Two bad characters plus the remaining 62 digits keep the length at 64, so the failure
         // is about the character and not the size. The first offender is reported, counted from
         // position 0.
         put(d / "wallet.seed", "zz" + kSeedHex.substr(2));
       },
       "seed file is not hex", "Invalid character 'z' at position 0", true, not_seed},
      {"empty database",
       [](const fs::path& d) {
         fs::create_directories(d);
         put(d / "wallet.seed", kSeedHex);
         put(d / "wallet.seed.outputs.json", "");
       },
       damaged, "EOF while parsing a value at line 1 column 0", true, no_database},
      {"database with trailing text",
       [](const fs::path& d) {
         fs::create_directories(d);
         put(d / "wallet.seed", kSeedHex);
         // The object takes 29 characters and the blank is the 30th, so the stray "x" sits at
         // column 31, counted from 1, as the expected cause says.
         put(d / "wallet.seed.outputs.json", R"({"outputs":[],"scanned_to":0} x)");
       },
       damaged, "trailing characters at line 1 column 31", true, no_database},
      {"journal with a record",
       [](const fs::path& d) {
         fs::create_directories(d);
         put(d / "wallet.seed", kSeedHex);
         // Apart from the journal this is an ordinary empty database, so the single record in it
         // is what triggers the refusal.
         put(d / "wallet.seed.outputs.json",
             R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[{"id":"0123abcd-0123-4567-89ab-0123456789ab","revision":1,"payload":"p"}]}})");
       },
       "Swap recovery data found in plaintext wallet storage. Preserve the file; use the encrypted recovery workflow.",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "w";
    c.prepare(dir);
    // Snapshot of the files before the opening. The dangling vault link is skipped because
    // is_regular_file follows links and finds nothing to read.
    std::vector<std::pair<fs::path, std::string>> before;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) before.emplace_back(e.path(), slurp(e.path()));
    auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_FALSE(w.has_value());
    auto in_dir = [&](std::string text) {
      // Searches from the start after each replacement, since one message can name the folder
      // several times; 5 is the length of "{dir}".
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
      return text;
    };
    // The whole chain from the headline down: [headline,] error[, cause].
    std::vector<std::string> chain = {w.error().message()};
    for (const auto& cause : w.error().causes()) chain.push_back(cause);
    // Index of the next link to check. With a headline the error sits at position 1, without one
    // at position 0, and the cause follows directly after it.
    size_t at = 0;
    if (!c.headline.empty()) {
      ASSERT_GE(chain.size(), 2u);
      EXPECT_EQ(chain[at++], in_dir(c.headline));
    }
    EXPECT_EQ(chain[at++], in_dir(c.error));
    if (!c.cause.empty()) {
      // The cause must also be the last link. For the empty database the chain is headline, error
      // and cause, so after two steps at is 2 and the size must be 3.
      ASSERT_EQ(chain.size(), at + 1);
      EXPECT_EQ(chain[at], c.cause);
    }
    for (const auto& [p, content] : before) EXPECT_EQ(slurp(p), content) << p;
    // A seed file is acceptable here only if the case put it there; one that is absent from the
    // snapshot was created by an opening that should have refused.
    EXPECT_FALSE(fs::exists(dir / "wallet.seed") && !std::any_of(before.begin(), before.end(), [&](const auto& b) {
      return b.first == dir / "wallet.seed";
    })) << "a seed was made";
  }
  // A vault marker blocks even the creation of the data directory.
  TempDir tmp;
  // The seed is given by an absolute path outside the data directory, so the marker is "w.vault"
  // beside it. This separates the vault check from the folder "sub", whose absence afterwards
  // shows that the check came first.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "w.vault");
  auto w = Wallet::open_at(tmp.path() / "sub", NetworkId::Devnet, (tmp.path() / "w").string(), storage::Env::posix());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), vault);
  EXPECT_FALSE(fs::exists(tmp.path() / "sub"));
}

TEST(WalletOpen, AbsoluteSeedNamePutsEveryFileBesideIt) {
  TempDir data, elsewhere;
  const fs::path seed = elsewhere.path() / "keys" / "my.seed";
  // Joining a path with an absolute one yields the absolute one, so the data directory plays no
  // part in where these files go.
  auto w = Wallet::open_at(data.path(), NetworkId::Devnet, seed.string(), storage::Env::posix());
  ASSERT_TRUE(w.has_value()) << w.error().report();
  EXPECT_TRUE(fs::exists(seed));
  EXPECT_TRUE(fs::exists(seed.string() + ".outputs.json"));
  EXPECT_EQ(mode_of(seed.parent_path()), 0700u);
  // Still empty after a successful opening, so the lock and the database have not been left in the
  // data directory either.
  EXPECT_TRUE(fs::is_empty(data.path()));
  // The marker appears while the wallet is already open. A save therefore has to look for it again
  // and cannot rely on the check made at opening.
  put(seed.string() + ".vault", "");
  auto saved = w->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Vault migration has started; writing legacy plaintext is disabled.");
}

TEST(WalletSave, FailureLeavesThePreviousDatabaseReadable) {
  TempDir tmp;
  auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value());
  w->file().scanned_to = 5;
  ASSERT_TRUE(w->save().has_value());
  const std::string before = slurp(tmp.path() / "wallet.seed.outputs.json");
  // A directory under the temporary's name makes the open fail with "Is a directory". Unlike
  // removed write permission, this also works when the tests run as root.
  fs::create_directory(tmp.path() / "wallet.seed.outputs.json.tmp");  // open for writing fails
  w->file().scanned_to = 6;
  auto saved = w->save();
  ASSERT_FALSE(saved.has_value());
  // The step and the file, then the system's words.
  EXPECT_EQ(saved.error().message(),
            "creating " + (tmp.path() / "wallet.seed.outputs.json.tmp").string() + ": Is a directory");
  // The save failed before its rename, so the database still has the bytes of the save with
  // scanned_to 5, although the wallet in memory already says 6.
  EXPECT_EQ(slurp(tmp.path() / "wallet.seed.outputs.json"), before);
  EXPECT_EQ(read_wallet_file(before)->scanned_to, 5u);
}

// The opening refuses a database that is not UTF-8, so a save must never write one,
// whichever record the text sits in: the wallet would be locked out.
TEST(WalletSave, RefusesTextThatWouldNotOpenAgain) {
  // In UTF-8 the byte e9 announces a three-byte sequence, but the text ends there. The byte ff,
  // used in one case below, cannot occur in UTF-8 at all.
  const std::string bad = "caf\xe9";
  struct Case {
    std::string name;
    std::function<void(WalletFile&)> spoil;
  };
  // Each case spoils one text in an otherwise new wallet, so a field that the check forgets shows
  // up under its own name. The last case puts the bad text in a map key, which a check of values
  // alone would miss.
  const std::vector<Case> cases = {
      {"history memo", [&](WalletFile& f) { f.history.emplace_back().memo = bad; }},
      {"invoice reference", [&](WalletFile& f) { f.invoices.emplace_back().reference = bad; }},
      {"invoice description", [&](WalletFile& f) { f.invoices.emplace_back().description = "\xff"; }},
      {"output memo", [&](WalletFile& f) { f.outputs.emplace_back().memo = bad; }},
      {"air signature key", [&](WalletFile& f) { f.air_signed[bad] = AirSignature{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    const std::string before = slurp(tmp.path() / "wallet.seed.outputs.json");
    c.spoil(w->file());
    auto saved = w->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "refusing to save " + (tmp.path() / "wallet.seed.outputs.json").string() +
                                           ": a text in it is not valid UTF-8, and the wallet could not be opened "
                                           "again; nothing was written");
    EXPECT_EQ(slurp(tmp.path() / "wallet.seed.outputs.json"), before);
    // No temporary either: one left behind would make the next opening report an unfinished save.
    EXPECT_FALSE(fs::exists(tmp.path() / "wallet.seed.outputs.json.tmp"));
    EXPECT_TRUE(Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix()).has_value());
  }
}

// Eight processes open the same wallet at once in a folder that does not exist yet, so they
// compete to create the folder, the seed and the database. Real processes are used because
// separate runs share only the file system.
TEST(WalletSeed, ConcurrentFirstRunsAgreeOnOneSeed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
      // A run either opens the wallet with the seed on disk or, when it met another run's
      // save in progress, refuses; it never writes a second seed.
      if (w) {
        // The process id keeps the children's result files apart. A child that refused writes
        // none, so the final loop compares only the runs that opened.
        const std::string path = (dir / ("addr" + std::to_string(::getpid()))).string();
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(w->address_string().c_str(), f);
        std::fclose(f);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  // Opened only after the children have been waited for, so the seed on disk is final. Its address
  // is the one that the children's files must match.
  auto w = Wallet::open_at(dir, NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value()) << w.error().report();
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("addr")) {
      EXPECT_EQ(slurp(e.path()), w->address_string());
    }
  }
}

TEST(WalletScalar, DecodingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The group order in little-endian hex. Valid scalars run from 0 to the order minus one, so this
  // is the smallest value that must be refused as non-canonical.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // The accepted text mixes upper-case digits with a last byte of 00. That byte is the most
  // significant, and being below the order's 10 it keeps the value in range. Then 62 digits are
  // valid hex for only 31 bytes, while 63 digits do not form whole bytes, hence the two different
  // errors.
  const std::vector<Case> cases = {
      {std::string(64, 'A').replace(0, 2, "00").replace(62, 2, "00"), ""},
      {std::string(62, '0'), "scalar must be 32 bytes"},
      {std::string(63, '0'), "bad scalar hex"},
      {order, "non-canonical scalar in wallet file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = owned_scalar(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().report();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(WalletText, ShortAppendsTheEllipsisAlways) {
  // The first 12 characters are kept out of 16. The three-character text below loses nothing but
  // still gets the ellipsis, so its presence does not prove that text was cut.
  EXPECT_EQ(short_text("0123456789abcdef"), "0123456789ab\u2026");
  EXPECT_EQ(short_text("abc"), "abc\u2026");
}

}  // namespace
}  // namespace quintaros::wallet

namespace quintaros::wallet {
namespace {

// The whole save goes through the Env: a save reports success
// only after the folder holding the new name was synchronised, and a crash at either
// step leaves a database that opens (old or new).
TEST(WalletSave, FolderIsSynchronisedAfterTheRename) {
  TempDir tmp;
  quintaros::testing::FaultEnv env;
  auto w = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", env);
  ASSERT_TRUE(w.has_value()) << w.error().report();
  // Drops the calls made by the opening, so that the log holds this one save and can be compared
  // as a whole.
  env.log.clear();
  w->file().scanned_to = 1;
  ASSERT_TRUE(w->save().has_value());
  // The order carries the guarantee. The data is synchronised before the rename, so the database's
  // name never refers to contents that may not have reached the disk; the folder comes last
  // because the rename itself is an entry in it.
  EXPECT_EQ(env.log, (std::vector<std::string>{
                         "open-truncate-private wallet.seed.outputs.json.tmp", "append wallet.seed.outputs.json.tmp",
                         "sync wallet.seed.outputs.json.tmp", "close wallet.seed.outputs.json.tmp",
                         "rename wallet.seed.outputs.json.tmp wallet.seed.outputs.json", "sync-dir"}));

  const fs::path db = tmp.path() / "wallet.seed.outputs.json";
  const std::string failures[] = {
      "renaming " + db.string() + ".tmp to " + db.string() + ": Input/output error",
      "synchronising the folder " + tmp.path().string() + ": Input/output error",
  };
  for (int step : {1, 2}) {
    SCOPED_TRACE(step);
    env.log.clear();
    // Counting restarts with each round, so fail_at is relative to the first call of the coming
    // save: step 1 gives 5, the rename, and step 2 gives 6, the folder's synchronisation.
    env.calls = 0;
    env.fail_at = step + 4;  // after the temporary's open, append, sync and close
    w->file().scanned_to += 1;
    auto saved = w->save();
    ASSERT_FALSE(saved.has_value());  // a save that could not make its name durable is no save
    EXPECT_EQ(saved.error().message(), failures[step - 1]);
    env.fail_at = 0;
    // Clears away a temporary that a failed rename can leave, so the reopening looks at the
    // database alone. After step 2 the rename has already consumed it; removing a missing file is
    // not an error.
    fs::remove(tmp.path() / "wallet.seed.outputs.json.tmp");
    // Goes through the POSIX Env, so the injected fault has no part in this opening and only the
    // state on disk decides whether it succeeds.
    auto again = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(again.has_value()) << again.error().report();
  }
}

}  // namespace
}  // namespace quintaros::wallet
