#include "storage/markers.h"

#include <nlohmann/json.hpp>

#include "storage/data_files.h"

namespace quintaros::storage {

namespace {

std::string journal_sentence(Env& env, const std::filesystem::path& journal, const FileInfo& info) {
  const std::string_view name = files::kRecoveryJournal;
  if (info.kind == FileInfo::Kind::Symlink) return msg::journal_symlink_sentence(name);
  if (info.kind != FileInfo::Kind::Regular) return msg::journal_not_regular_sentence(name);
  // Between the inspection and the read the name could become a link; the read then
  // follows it, which is harmless here: only a text member is taken from it.
  auto bytes = env.read_file(journal);
  if (!bytes) return std::string(msg::kJournalUnreadableSentence);
  auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(msg::kJournalUnreadableSentence);
  auto it = value.find("backup");
  if (it == value.end() || !it->is_string()) return std::string(msg::kJournalUnreadableSentence);
  return msg::journal_backup_sentence(it->get<std::string>());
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
  if (info->exists()) {
    return std::unexpected(StorageError::refused(
        msg::interrupted_recovery(dir, files::kRecoveryJournal, journal_sentence(env, journal, *info))));
  }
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
