// Errors of the chain store. The kind says what the caller does next; the message is
// the one line the programs print. Every text is built in storage_error.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "consensus/consensus_error.h"

namespace quintaros::storage {

struct StorageError {
  enum class Kind {
    Io,        // the system refused a file operation: fix the disk or permissions, retry
    Corrupt,   // a file's bytes are damaged: restore or resync the directory
    Refused,   // the directory's state forbids the operation (marker, other network, ...)
    Invalid,   // the content is well-formed but fails verification
    TooLarge,  // a record or file exceeds its limit
    Cancelled, // the caller's progress report asked the load to stop; nothing was changed
  };
  Kind kind = Kind::Io;
  std::string message;
  // Set when consensus refused the content: its error, for callers that branch on its
  // kind. `message` is its text, after `context` when one was given.
  std::optional<consensus::ConsensusError> consensus;

  // "<context>: <system message>", or the system message alone.
  static StorageError io(std::error_code ec, std::string_view context = {});
  static StorageError corrupt(std::string message) { return {Kind::Corrupt, std::move(message), std::nullopt}; }
  static StorageError refused(std::string message) { return {Kind::Refused, std::move(message), std::nullopt}; }
  static StorageError invalid(std::string message) { return {Kind::Invalid, std::move(message), std::nullopt}; }
  static StorageError too_large(std::string message) { return {Kind::TooLarge, std::move(message), std::nullopt}; }
  // Invalid, holding the consensus error; the message is its text, or "<context>: <text>".
  static StorageError invalid(consensus::ConsensusError error, std::string_view context = {});
  // "chain load cancelled".
  static StorageError cancelled();

  std::string to_string() const { return message; }
  bool operator==(const StorageError&) const = default;
};

// The messages the store produces, in one place.
namespace msg {

// Chain-file records. `index` counts records from 0.
std::string record_limit(uint64_t bytes);
std::string record_claims(uint64_t index, uint64_t declared);
std::string truncated_prefix(uint64_t index);
std::string truncated_payload(uint64_t index, uint64_t declared, std::string_view read_error);
std::string corrupt_record(uint64_t index, std::string_view reason);
std::string json_in_binary_file(std::string_view json_file_name);

// Interrupted operations.
std::string interrupted_import(const std::filesystem::path& dir);
// `operation` is the command the journal names ("recover-stalled-fork" when it names none).
std::string interrupted_recovery(const std::filesystem::path& dir, std::string_view journal_name,
                                 std::string_view sentence, std::string_view operation = "recover-stalled-fork");
// A journal beside chain files that were never moved: nothing to restore.
std::string interrupted_before_moving(const std::filesystem::path& dir, std::string_view journal_name,
                                      std::string_view operation, std::string_view sentence,
                                      std::string_view cleanup);
std::string journal_backup_sentence(std::string_view backup);
std::string journal_empty_backup_sentence(std::string_view backup);
// `state` says what is wrong with the journal: "is empty", "cannot be read", ...
std::string journal_unmoved_sentence(std::string_view journal_name, std::string_view state);
std::string journal_symlink_sentence(std::string_view journal_name);
std::string journal_not_regular_sentence(std::string_view journal_name);
inline constexpr std::string_view kJournalUnreadableSentence =
    "The original chain is in the recovery-backup-* directory.";
std::string checking(const std::filesystem::path& p, std::string_view error);

// Installation identifier.
inline constexpr std::string_view kBlankInstallId = "install-id exists but holds no identifier";
inline constexpr std::string_view kRandomSource = "system random source";
std::string cannot_read(const std::filesystem::path& p);
// A save prepared against a record that has since changed.
std::string save_image_stale(const std::filesystem::path& record);

// Loading.
std::string obsolete_layout(const std::filesystem::path& dir);
std::string network_mismatch(std::string_view stored, std::string_view requested);
std::string genesis_mismatch(std::string_view stored, std::string_view network, std::string_view expected);
// Neither chain file exists under a record of `block_count` stored blocks.
std::string chain_file_missing(uint64_t block_count);
std::string chain_file_empty(uint64_t block_count, std::string_view file_name);
std::string empty_binary_hides_json();
std::string fewer_blocks_than_recorded(uint64_t recorded, std::string_view file_name, uint64_t found);
inline constexpr std::string_view kCancelled = "chain load cancelled";
inline constexpr std::string_view kCheckpointMismatch = "checkpoint snapshot does not match the compiled checkpoint";
inline constexpr std::string_view kPrunedRecordFailed =
    "pruned datadir failed the validation record. Stop the node and use quintaros-tendwell upgrade-pruned "
    "--datadir PATH --force. In Ostwin, use the legacy pruned recovery confirmation when offered. Keep the "
    "wallet and the recovery backup.";
std::string headers_prefix(uint64_t length, uint64_t horizon);
std::string tip_state_mismatch(std::string_view what);
std::string trimmed_tail(uint64_t bytes);
inline constexpr std::string_view kLegacyMigrated =
    "Migrated local 1.1.x pruned validation record in place; historical local trust retained";

// Checkpoint state snapshots.
inline constexpr std::string_view kUtxoOrder = "UTXO records are not in ascending order";
inline constexpr std::string_view kUtxoRepeat = "a UTXO record repeats a commitment";
inline constexpr std::string_view kHeadersShort = "headers do not reach the checkpoint";
inline constexpr std::string_view kLastHeader = "the last header is not the checkpoint";
std::string recent_bodies(uint64_t count, uint64_t expected);
inline constexpr std::string_view kRecentEnd = "the recent bodies do not end at the checkpoint";
inline constexpr std::string_view kSnapshotsMainnetOnly = "checkpoint state snapshots are mainnet-only";
inline constexpr std::string_view kExportNeedsArchive =
    "checkpoint state export requires an archive datadir with bodies from genesis";
std::string archive_too_short(uint64_t blocks, uint64_t needed);
std::string archive_lacks_checkpoint(uint64_t height);
std::string replay_failed(uint64_t height, std::string_view reason);
inline constexpr std::string_view kUtxoRootMismatch = "UTXO root mismatch";
inline constexpr std::string_view kKernelSumMismatch = "kernel sum mismatch";
inline constexpr std::string_view kExportUnauthenticated = "only authenticated v2 in-memory snapshots may be exported";
std::string snapshot_inconsistent(std::string_view why);
std::string snapshot_too_large(std::string_view why);
std::string snapshot_version(uint64_t version, uint64_t expected);
std::string snapshot_network(std::string_view network);
std::string snapshot_height(uint64_t height, uint64_t expected);
std::string snapshot_hash(std::string_view hash);
std::string header_height(uint64_t index, uint64_t height);
std::string header_link(uint64_t index);
std::string recent_header(uint64_t height);
std::string recent_body(uint64_t height);
inline constexpr std::string_view kRecentGap = "recent blocks are not consecutive";
std::string snapshot_minted(uint64_t minted, uint64_t schedule);
std::string utxo_height(uint64_t height);
std::string utxo_not_output(uint64_t height);
std::string snapshot_not_file(const std::filesystem::path& file);
inline constexpr std::string_view kSnapshotEmpty = "checkpoint snapshot is empty";
std::string snapshot_file_size(uint64_t size, uint64_t limit);
inline constexpr std::string_view kImportNeedsFresh =
    "checkpoint state import requires fresh chain state; refusing to replace existing chain files";
inline constexpr std::string_view kBootstrapDisabled =
    "checkpoint state bootstrap is disabled by QUINTAROS_NO_ASSUME_VALID";
inline constexpr std::string_view kBootstrapMainnetOnly = "checkpoint state bootstrap is mainnet-only";
inline constexpr std::string_view kSnapshotDigest = "checkpoint snapshot digest mismatch \u2014 the file is damaged";
std::string checkpoint_mismatch(std::string_view why);

// Pruned side files and the record.
std::string horizon_unreadable(std::string_view why);
std::string horizon_network(std::string_view stored, std::string_view expected);
inline constexpr std::string_view kHorizonKernelSum = "utxo-horizon.json: kernel_sum is not 32 bytes of hex";
inline constexpr std::string_view kHorizonUtxoHex = "utxo-horizon.json: a UTXO is not 32 bytes of hex";
std::string horizon_repeated_commitment(std::string_view commit);
std::string headers_line(uint64_t line, std::string_view why);
inline constexpr std::string_view kWritingMeta = "writing chain-meta.json";

}  // namespace msg

}  // namespace quintaros::storage

template <>
struct fmt::formatter<quintaros::storage::StorageError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::storage::StorageError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
