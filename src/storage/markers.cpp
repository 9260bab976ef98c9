#include "storage/markers.h"

#include <fmt/format.h>
#include <system_error>

#include "storage/data_files.h"
#include "types/json_any.h"
#include "types/json_partial.h"

namespace quintaros::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnyOperation = "recover-stalled-fork, upgrade-pruned or import-snapshot";

// The journal's members a refusal names; the rest of it is not looked at.
struct JournalNames {
  std::string operation;
  std::string backup;
};

constexpr auto describe(std::type_identity<JournalNames>) {
  return types::record<JournalNames>("JournalNames", types::field("operation", &JournalNames::operation),
                                     types::field("backup", &JournalNames::backup));
}

bool holds_chain_file(Env& env, const fs::path& dir) {
  for (std::string_view name : files::kChainFiles) {
    auto info = env.stat(dir / name, false);
    if (!info || info->exists()) return true;  // what cannot be inspected may be there
  }
  return false;
}

// Whether some "recovery-backup-*" directory inside `dir` holds a chain file; a listing
// that fails counts as yes, so the refusal then keeps telling the user to restore.
bool some_backup_holds_chain(Env& env, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (!it->path().filename().string().starts_with("recovery-backup-")) continue;
    auto info = env.stat(it->path(), false);
    if (!info || (info->kind == FileInfo::Kind::Directory && holds_chain_file(env, it->path()))) return true;
  }
  return ec.value() != 0;
}

std::string journal_refusal(Env& env, const fs::path& dir, const fs::path& journal, const FileInfo& info) {
  const std::string_view name = files::kRecoveryJournal;
  if (info.kind == FileInfo::Kind::Symlink) return msg::interrupted_recovery(dir, name, msg::journal_symlink_sentence(name));
  if (info.kind != FileInfo::Kind::Regular) {
    return msg::interrupted_recovery(dir, name, msg::journal_not_regular_sentence(name));
  }
  // Between the inspection and the read the name could become a link; the read then
  // follows it, which is harmless here: only text members are taken from it.
  std::string state;
  std::optional<std::string> backup;
  std::optional<std::string> operation;
  if (auto bytes = env.read_file(journal); !bytes) {
    state = "cannot be read";
  } else if (bytes->empty()) {
    state = "is empty";
  } else if (auto value = types::JsonAny::read(*bytes);
             !value || !value->is_object()) {
    state = "is not a complete JSON object";
  } else {
    const auto names = types::read_partial<JournalNames>(*value);
    if (names.has(&JournalNames::operation)) {
      const auto& text = names.value.operation;
      if (text == "recover-stalled-fork" || text == "upgrade-pruned" || text == "import-snapshot") operation = text;
    }
    if (names.has(&JournalNames::backup)) backup = names.value.backup;
    else state = "names no backup";
  }
  const std::string op = operation.value_or("recover-stalled-fork");
  if (backup) {
    auto kind = env.stat(*backup, false);
    if (kind && kind->kind == FileInfo::Kind::Directory && !holds_chain_file(env, *backup)) {
      return msg::interrupted_before_moving(dir, name, op, msg::journal_empty_backup_sentence(*backup),
                                            fmt::format("the empty backup directory {}", *backup));
    }
    return msg::interrupted_recovery(dir, name, msg::journal_backup_sentence(*backup), op);
  }
  // A journal that names no backup was written by none of our commands whole. When no
  // backup holds a chain file, the files beside it never moved.
  if (holds_chain_file(env, dir) && !some_backup_holds_chain(env, dir)) {
    return msg::interrupted_before_moving(dir, name, operation ? std::string_view(op) : kAnyOperation,
                                          msg::journal_unmoved_sentence(name, state),
                                          "any empty recovery-backup-* directories");
  }
  return msg::interrupted_recovery(dir, name, msg::kJournalUnreadableSentence, op);
}

}  // namespace

std::expected<void, StorageError> refuse_if_interrupted_recovery(Env& env, const std::filesystem::path& dir) {
  auto marker = env.stat(dir / files::kImportMarker, false);
  if (!marker) return std::unexpected(StorageError::io(marker.error()));
  if (marker->exists()) return std::unexpected(StorageError::refused(msg::interrupted_import(dir)));

  const auto journal = dir / files::kRecoveryJournal;
  auto info = env.stat(journal, false);
  if (!info) return std::unexpected(StorageError{StorageError::Kind::Io,
                                                 msg::checking(journal, StorageError::io(info.error()).message),
                                                 std::nullopt});
  if (info->exists()) return std::unexpected(StorageError::refused(journal_refusal(env, dir, journal, *info)));
  return {};
}

bool checkpoint_counts_unknown(Env& env, const std::filesystem::path& dir) {
  for (std::string_view name : {files::kCheckpointV3, files::kCheckpointV2}) {
    auto info = env.stat(dir / name, false);
    if (info && info->exists()) return true;
  }
  return false;
}

}  // namespace quintaros::storage
