// Markers a data directory carries between runs: interrupted operations that make its
// chain files untrustworthy, and the kept copies of an imported checkpoint snapshot.
//
// Everything here only reads, and inspects each name without following links: a link
// planted at a marker's name must neither hide the marker nor be read through.
#pragma once

#include <expected>
#include <filesystem>

#include "storage/env.h"
#include "storage/storage_error.h"

namespace quintaros::storage {

// Success when neither ".checkpoint-import-in-progress" nor ".recovery-journal.json" is
// present. Otherwise Refused with the message naming the operation (for the journal, the
// command its "operation" names, and the backup it recorded when it is a regular file
// holding a JSON object with a text "backup"). The refusal says to restore the backup,
// unless nothing was moved: the named backup is a directory without a chain file, or
// the journal is empty or unreadable while the data directory holds chain files and no
// "recovery-backup-*" directory does; then it says what to delete. An inspection error
// other than not-found: Io, unchanged for the import marker, "checking <journal path>:
// <error>" for the journal.
std::expected<void, StorageError> refuse_if_interrupted_recovery(Env& env, const std::filesystem::path& dir);

// True when "checkpoint-wallet-v3.bin" or "checkpoint-wallet-v2.json" is present (the
// chain began at an imported checkpoint, so kernel and transaction counts are
// incomplete). An entry that cannot be inspected counts as absent. Never fails.
bool checkpoint_counts_unknown(Env& env, const std::filesystem::path& dir);

}  // namespace quintaros::storage
