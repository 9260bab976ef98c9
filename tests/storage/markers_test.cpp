/*
 * Checks, on real files in temporary directories, which leftovers make a datadir refused and with
 * what exact text, and which ones leave checkpoint counts unknown. Table rows pair a setup
 * function with the expected outcome, and each loop gives a row a new directory. Expected messages
 * carry a {dir} placeholder that is filled in once the directory exists. Failing file access is
 * simulated by wrapping the real environment and overriding one call, so the other steps still
 * meet real files.
 */
#include "storage/markers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using testing::TempDir;
using testing::write_file;

// The sentence about the backup goes between this and kJournalTail. The head ends with a line
// break and the tail begins with one, so that sentence carries neither.
const std::string kJournalHead = "an interrupted recover-stalled-fork was found in {dir} (.recovery-journal.json is present),\n"
                                 "so the datadir may be only half-reset and cannot be trusted.\n";
const std::string kJournalTail = "\nRestore the backup into the datadir and delete .recovery-journal.json, then try again.";

// The 5 is the length of "{dir}". One replacement would not do: the message for an import with an
// empty backup names the directory three times.
std::string replace_dir(std::string text, const std::filesystem::path& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) text.replace(at, 5, dir.string());
  return text;
}

struct Case {
  std::string name;
  std::function<void(const std::filesystem::path&)> setup;
  std::optional<std::string> error;  // "{dir}" stands for the directory
};

TEST(RefuseIfInterruptedRecovery, NamesEachMarkerAndWhatTheJournalSays) {
  // The returned setup function keeps a view of the text, not a copy. The rows pass string
  // literals, which outlive it; a temporary std::string would be gone by the time the row runs.
  const auto journal = [](std::string_view text) {
    return [text](const std::filesystem::path& d) { write_file(d / ".recovery-journal.json", text); };
  };
  const std::string import_error =
      "interrupted checkpoint import in {dir}; do not start from partial chain files; restore a clean datadir";
  // A backup path is quoted when the journal parses to an object whose "backup" is text. A
  // missing, numeric or cut-off value falls back to the recovery-backup-* wording, so the torn
  // "/da" does not reach the message. For the import marker a file, a directory and a dangling
  // link give the same error: presence decides, not kind.
  const std::vector<Case> cases = {
      {"clean directory", [](const auto&) {}, std::nullopt},
      {"unrelated files", [](const auto& d) { write_file(d / "blocks.bin", ""); write_file(d / "recovery-backup-1", ""); },
       std::nullopt},
      {"import marker file", [](const auto& d) { write_file(d / ".checkpoint-import-in-progress", ""); }, import_error},
      {"import marker directory",
       [](const auto& d) { std::filesystem::create_directory(d / ".checkpoint-import-in-progress"); }, import_error},
      {"import marker dangling link",
       [](const auto& d) { std::filesystem::create_symlink(d / "nowhere", d / ".checkpoint-import-in-progress"); },
       import_error},
      {"import marker wins over the journal",
       [&](const auto& d) {
         // This journal would be refused by itself, so getting the import error shows which marker
         // takes precedence.
         write_file(d / ".checkpoint-import-in-progress", "");
         journal("{}")(d);
       },
       import_error},
      {"journal with its backup", journal(R"({"backup": "/data/recovery-backup-17", "step": 3})"),
       kJournalHead + "The original chain is backed up at /data/recovery-backup-17." + kJournalTail},
      {"journal without backup", journal(R"({"step": 3})"),
       kJournalHead + "The original chain is in the recovery-backup-* directory." + kJournalTail},
      {"journal with a non-text backup", journal(R"({"backup": 7})"),
       kJournalHead + "The original chain is in the recovery-backup-* directory." + kJournalTail},
      {"journal that is not an object", journal(R"(["backup"])"),
       kJournalHead + "The original chain is in the recovery-backup-* directory." + kJournalTail},
      {"torn journal", journal(R"({"backup": "/da)"),
       kJournalHead + "The original chain is in the recovery-backup-* directory." + kJournalTail},
      {"journal link is not followed",
       [](const auto& d) {
         // The target is a valid journal, so following the link would put "/somewhere" into the
         // message.
         write_file(d / "elsewhere.json", R"({"backup": "/somewhere"})");
         std::filesystem::create_symlink(d / "elsewhere.json", d / ".recovery-journal.json");
       },
       kJournalHead + ".recovery-journal.json is a symlink, which is suspicious; it will not be followed." +
           kJournalTail},
      {"empty journal beside chain files that never moved",
       [](const auto& d) {
         // An empty journal alone does not prove that nothing moved; the backup directories must
         // hold no chain file either. Here recovery-backup-1-0 is empty, so the advice is to
         // delete the journal, not to restore.
         write_file(d / "blocks.bin", "b");
         write_file(d / "chain-meta.json", "{}");
         std::filesystem::create_directory(d / "recovery-backup-1-0");
         write_file(d / ".recovery-journal.json", "");
       },
       "an interrupted recover-stalled-fork, upgrade-pruned or import-snapshot was found in {dir} (.recovery-journal.json "
       "is present).\n.recovery-journal.json is empty and no recovery-backup-* directory holds a chain file: nothing was "
       "moved out of the datadir.\nNothing needs restoring: delete .recovery-journal.json and any empty recovery-backup-* "
       "directories, then run the command again."},
      {"torn journal beside a backup holding chain files",
       [](const auto& d) {
         // One chain file in a backup turns the advice round: the user is told to restore,
         // although the journal cannot say from where.
         write_file(d / "chain-meta.json", "{}");
         std::filesystem::create_directory(d / "recovery-backup-1-0");
         write_file(d / "recovery-backup-1-0" / "blocks.bin", "b");
         write_file(d / ".recovery-journal.json", R"({"backup": "/da)");
       },
       kJournalHead + "The original chain is in the recovery-backup-* directory." + kJournalTail},
      {"journal of an import naming an empty backup",
       [](const auto& d) {
         // This journal parses, so the message can name the operation and the exact directory to
         // delete. The doubled braces below are fmt's escape for literal ones.
         std::filesystem::create_directory(d / "recovery-backup-1-0");
         write_file(d / ".recovery-journal.json",
                    fmt::format(R"({{"backup": "{}", "operation": "import-snapshot"}})", (d / "recovery-backup-1-0").string()));
       },
       "an interrupted import-snapshot was found in {dir} (.recovery-journal.json is present).\nThe backup at "
       "{dir}/recovery-backup-1-0 holds no chain file: nothing was moved out of the datadir.\nNothing needs restoring: "
       "delete .recovery-journal.json and the empty backup directory {dir}/recovery-backup-1-0, then run the command again."},
      {"journal of an import naming a backup with the chain",
       [](const auto& d) {
         // Differs from the row before by one file in the backup, which changes "nothing needs
         // restoring" into "half-imported".
         std::filesystem::create_directory(d / "recovery-backup-1-0");
         write_file(d / "recovery-backup-1-0" / "chain-meta.json", "{}");
         write_file(d / ".recovery-journal.json",
                    fmt::format(R"({{"backup": "{}", "operation": "import-snapshot"}})", (d / "recovery-backup-1-0").string()));
       },
       "an interrupted import-snapshot was found in {dir} (.recovery-journal.json is present),\nso the datadir may be only "
       "half-imported and cannot be trusted.\nThe original chain is backed up at {dir}/recovery-backup-1-0.\n"
       "Restore the backup into the datadir and delete .recovery-journal.json, then try again."},
      {"journal directory", [](const auto& d) { std::filesystem::create_directory(d / ".recovery-journal.json"); },
       kJournalHead + ".recovery-journal.json is not a regular file, which is suspicious." + kJournalTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    auto r = refuse_if_interrupted_recovery(Env::posix(), dir.path());
    // Stops on a mismatch before r.error() is read, which is valid just when r holds no value.
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().message, replace_dir(*c.error, dir.path()));
      EXPECT_EQ(r.error().kind, StorageError::Kind::Refused);
    }
  }
}

// Stat still reaches the real file system, so the journal is found as a regular file and its
// content alone is denied. The outcome is the one for a journal without a backup: "/b" does not
// appear.
TEST(RefuseIfInterruptedRecovery, AnUnreadableJournalIsStillRefused) {
  struct FailingRead : EnvWrapper {
    FailingRead() : EnvWrapper(Env::posix()) {}
    IoResult<types::Bytes> read_file(const std::filesystem::path&) override {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
  } env;
  TempDir dir;
  write_file(dir.path() / ".recovery-journal.json", R"({"backup": "/b"})");
  auto r = refuse_if_interrupted_recovery(env, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, replace_dir(kJournalHead, dir.path()) +
                                   "The original chain is in the recovery-backup-* directory." + kJournalTail);
}

// Inspection errors other than "missing": the import marker's is passed on unchanged,
// the journal's names the journal's path.
TEST(RefuseIfInterruptedRecovery, InspectionErrorsAreNotTakenForAbsence) {
  // Fails for one file name and forwards the rest, so one directory can be made to fail at either
  // marker.
  struct FailingStat : EnvWrapper {
    std::string failing;
    explicit FailingStat(std::string name) : EnvWrapper(Env::posix()), failing(std::move(name)) {}
    IoResult<FileInfo> stat(const std::filesystem::path& p, bool follow) override {
      if (p.filename() == failing) return std::unexpected(std::make_error_code(std::errc::permission_denied));
      return EnvWrapper::stat(p, follow);
    }
  };
  TempDir dir;
  const std::string denied = StorageError::io(std::make_error_code(std::errc::permission_denied)).message;
  {
    FailingStat env(".checkpoint-import-in-progress");
    auto r = refuse_if_interrupted_recovery(env, dir.path());
    ASSERT_FALSE(r);
    // Compares the whole error, so an added prefix or a kind of Refused instead of Io would fail
    // here.
    EXPECT_EQ(r.error(), (StorageError{StorageError::Kind::Io, denied, std::nullopt}));
  }
  {
    FailingStat env(".recovery-journal.json");
    auto r = refuse_if_interrupted_recovery(env, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "checking " + (dir.path() / ".recovery-journal.json").string() + ": " + denied);
  }
}

// The dangling link counts because the entry itself is looked at, not its target. The v4 row shows
// that the exact name matters, not the common beginning.
TEST(CheckpointCountsUnknown, EitherKeptSnapshotCountsEvenAsALink) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> setup;
    bool unknown;
  };
  const std::vector<Row> rows = {
      {"fresh", [](const auto&) {}, false},
      {"v3 copy", [](const auto& d) { write_file(d / "checkpoint-wallet-v3.bin", "x"); }, true},
      {"v2 copy", [](const auto& d) { write_file(d / "checkpoint-wallet-v2.json", "{}"); }, true},
      {"dangling v3 link",
       [](const auto& d) { std::filesystem::create_symlink(d / "gone", d / "checkpoint-wallet-v3.bin"); }, true},
      {"similar name", [](const auto& d) { write_file(d / "checkpoint-wallet-v4.bin", "x"); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.setup(dir.path());
    EXPECT_EQ(checkpoint_counts_unknown(Env::posix(), dir.path()), row.unknown);
  }
}

}  // namespace
}  // namespace quintaros::storage
