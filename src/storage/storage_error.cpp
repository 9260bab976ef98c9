/*
 * Builds the store's errors and the texts they carry. The StorageError factories pair a kind with
 * a message, and the msg functions supply wording only, so the caller picks the kind by passing
 * the text to a factory such as corrupt or refused. Some msg functions return a complete message,
 * others a sentence or fragment that a second msg function wraps. Each result owns its text, so
 * the views and paths passed in need to live only for the call. Nothing here touches a file or
 * keeps state.
 */
#include "storage/storage_error.h"

namespace quintaros::storage {

// The number is added only for the system and generic categories, where it is an operating system
// error; another category's value would mislead under that label. On Linux, ENOENT with context
// "cannot read x" gives "cannot read x: No such file or directory (os error 2)".
StorageError StorageError::io(std::error_code ec, std::string_view context) {
  // The form programs print for system failures: "<strerror> (os error N)".
  std::string system = ec.category() == std::system_category() || ec.category() == std::generic_category()
                           ? fmt::format("{} (os error {})", ec.message(), ec.value())
                           : ec.message();
  // Without a context the separator is left out too, so the message never starts with ": ".
  if (context.empty()) return {Kind::Io, std::move(system), std::nullopt};
  return {Kind::Io, fmt::format("{}: {}", context, system), std::nullopt};
}

StorageError StorageError::invalid(consensus::ConsensusError error, std::string_view context) {
  // The text must be built before the return below moves `error` into the result; reading it
  // afterwards would use a moved-from object.
  std::string text = context.empty() ? error.to_string() : fmt::format("{}: {}", context, error.to_string());
  return {Kind::Invalid, std::move(text), std::move(error)};
}

// Carries no consensus error, so callers tell a cancelled load from a refused one by the kind.
StorageError StorageError::cancelled() { return {Kind::Cancelled, std::string(msg::kCancelled), std::nullopt}; }

namespace msg {

std::string record_limit(uint64_t bytes) { return fmt::format("block of {} bytes exceeds the record limit", bytes); }

std::string record_claims(uint64_t index, uint64_t declared) {
  return fmt::format("block {} claims {} bytes \u2014 the file is corrupt", index, declared);
}

std::string truncated_prefix(uint64_t index) { return fmt::format("block {} has a truncated length prefix", index); }

// `declared` is the length the record's prefix promised, not the number of bytes that could be
// read; `read_error` says how the read ended.
std::string truncated_payload(uint64_t index, uint64_t declared, std::string_view read_error) {
  return fmt::format("block {} is truncated after {} declared bytes: {}", index, declared, read_error);
}

std::string corrupt_record(uint64_t index, std::string_view reason) {
  return fmt::format("block {} is corrupt: {}", index, reason);
}

std::string json_in_binary_file(std::string_view json_file_name) {
  return fmt::format("this file holds JSON, not the binary format \u2014 rename it to {} and the node will read it",
                     json_file_name);
}

std::string interrupted_import(const std::filesystem::path& dir) {
  return fmt::format(
      "interrupted checkpoint import in {}; do not start from partial chain files; restore a clean datadir",
      dir.string());
}

std::string interrupted_recovery(const std::filesystem::path& dir, std::string_view journal_name,
                                 std::string_view sentence, std::string_view operation) {
  // Only the exact name "import-snapshot" selects "half-imported"; every other operation, an
  // unknown one included, reads as "half-reset". A new command that writes a journal needs its own
  // case here if that word does not fit it.
  const std::string_view half = operation == "import-snapshot" ? "half-imported" : "half-reset";
  return fmt::format(
      "an interrupted {} was found in {} ({} is present),\nso the datadir may be only "
      "{} and cannot be trusted.\n{}\nRestore the backup into the datadir and delete {}, then try again.",
      operation, dir.string(), journal_name, half, sentence, journal_name);
}

// `operation` comes before `sentence` here, but after it in interrupted_recovery. Both are string
// views, so swapped arguments compile and only garble the message. `sentence` should say that
// nothing was moved, as journal_empty_backup_sentence and journal_unmoved_sentence do, because the
// advice that follows is to delete and not to restore.
std::string interrupted_before_moving(const std::filesystem::path& dir, std::string_view journal_name,
                                      std::string_view operation, std::string_view sentence,
                                      std::string_view cleanup) {
  return fmt::format("an interrupted {} was found in {} ({} is present).\n{}\nNothing needs restoring: delete {} and {}, "
                     "then run the command again.",
                     operation, dir.string(), journal_name, sentence, journal_name, cleanup);
}

std::string journal_backup_sentence(std::string_view backup) {
  return fmt::format("The original chain is backed up at {}.", backup);
}

std::string journal_empty_backup_sentence(std::string_view backup) {
  return fmt::format("The backup at {} holds no chain file: nothing was moved out of the datadir.", backup);
}

// `state` is a predicate that continues the journal's name: "is empty" gives "<journal> is empty
// and no recovery-backup-* directory holds a chain file: ...".
std::string journal_unmoved_sentence(std::string_view journal_name, std::string_view state) {
  return fmt::format(
      "{} {} and no recovery-backup-* directory holds a chain file: nothing was moved out of the datadir.",
      journal_name, state);
}

std::string journal_symlink_sentence(std::string_view journal_name) {
  return fmt::format("{} is a symlink, which is suspicious; it will not be followed.", journal_name);
}

std::string journal_not_regular_sentence(std::string_view journal_name) {
  return fmt::format("{} is not a regular file, which is suspicious.", journal_name);
}

std::string checking(const std::filesystem::path& p, std::string_view error) {
  return fmt::format("checking {}: {}", p.string(), error);
}

std::string cannot_read(const std::filesystem::path& p) { return fmt::format("cannot read {}", p.string()); }
std::string save_image_stale(const std::filesystem::path& record) {
  return fmt::format("{}: changed since the save was prepared", record.string());
}

std::string obsolete_layout(const std::filesystem::path& dir) {
  return fmt::format("{} holds an obsolete chain.json layout that this release cannot read; move it aside and resync",
                     dir.string());
}

std::string network_mismatch(std::string_view stored, std::string_view requested) {
  return fmt::format("datadir holds a {} chain but {} was requested", stored, requested);
}

// Three views in a row: the stored genesis, the network's name, then the genesis expected for it.
// The compiler cannot catch a swap.
std::string genesis_mismatch(std::string_view stored, std::string_view network, std::string_view expected) {
  return fmt::format("datadir genesis {} does not match the {} genesis {}", stored, network, expected);
}

// Names both possible chain files since neither exists; chain_file_empty takes the name of the one
// that was found.
std::string chain_file_missing(uint64_t block_count) {
  return fmt::format("chain-meta.json records {} blocks but its chain file (blocks.bin or blocks.jsonl) is missing",
                     block_count);
}

std::string chain_file_empty(uint64_t block_count, std::string_view file_name) {
  return fmt::format("chain-meta.json records {} blocks but {} is empty", block_count, file_name);
}

std::string empty_binary_hides_json() {
  return "blocks.bin is empty but blocks.jsonl is not: the empty blocks.bin would hide the JSON-lines chain; "
         "remove blocks.bin to load blocks.jsonl";
}

std::string fewer_blocks_than_recorded(uint64_t recorded, std::string_view file_name, uint64_t found) {
  // `found` fills two places, as the blocks held are also the blocks loaded: 120 recorded and 118
  // found in blocks.bin reads "records 120 blocks but blocks.bin holds 118; loaded 118".
  return fmt::format("chain-meta.json records {} blocks but {} holds {}; loaded {}", recorded, file_name, found, found);
}

std::string headers_prefix(uint64_t length, uint64_t horizon) {
  return fmt::format("headers.jsonl prefix is {} long, prune horizon is {}", length, horizon);
}

std::string tip_state_mismatch(std::string_view what) {
  return fmt::format("stored chain tip does not match its state: {}", what);
}

std::string trimmed_tail(uint64_t bytes) { return fmt::format("trimmed {} bytes of an uncommitted chain-file tail", bytes); }

std::string recent_bodies(uint64_t count, uint64_t expected) {
  return fmt::format("{} recent bodies, expected {}", count, expected);
}

std::string archive_too_short(uint64_t blocks, uint64_t needed) {
  return fmt::format("archive reaches only {} blocks; checkpoint export needs {}", blocks, needed);
}

std::string archive_lacks_checkpoint(uint64_t height) {
  return fmt::format("local archive does not contain the compiled checkpoint hash at height {}", height);
}

std::string replay_failed(uint64_t height, std::string_view reason) {
  return fmt::format("block at height {} failed verification: {}", height, reason);
}

std::string snapshot_inconsistent(std::string_view why) { return fmt::format("checkpoint snapshot is inconsistent: {}", why); }

// Has a neutral prefix where snapshot_inconsistent asserts a contradiction, so `why` must state
// the exceeded limit itself.
std::string snapshot_too_large(std::string_view why) { return fmt::format("checkpoint snapshot: {}", why); }

// A fragment that names no file, like the network, height and hash texts below; it needs a prefix
// such as the one checkpoint_mismatch adds.
std::string snapshot_version(uint64_t version, uint64_t expected) {
  return fmt::format("version {}, expected {}", version, expected);
}

std::string snapshot_network(std::string_view network) { return fmt::format("network {}", network); }

std::string snapshot_height(uint64_t height, uint64_t expected) {
  return fmt::format("height {}, expected {}", height, expected);
}

std::string snapshot_hash(std::string_view hash) { return fmt::format("hash {} is not the pinned checkpoint", hash); }

// `index` is the header's position and `height` the value it claims: position 5 claiming 7 gives
// "header 5 has height 7".
std::string header_height(uint64_t index, uint64_t height) { return fmt::format("header {} has height {}", index, height); }

std::string header_link(uint64_t index) { return fmt::format("header {} does not link to its predecessor", index); }

std::string recent_header(uint64_t height) { return fmt::format("recent block {} does not match its header", height); }

std::string recent_body(uint64_t height) {
  return fmt::format("recent block {} has a body that does not match its root", height);
}

std::string snapshot_minted(uint64_t minted, uint64_t schedule) {
  return fmt::format("minted {}, the schedule gives {}", minted, schedule);
}

std::string utxo_height(uint64_t height) { return fmt::format("a UTXO record claims height {}", height); }

// Unlike utxo_height, which reports the claimed height itself, this one reports a record that the
// block at that height did not create.
std::string utxo_not_output(uint64_t height) {
  return fmt::format("a UTXO record at height {} is not an output of that block", height);
}

std::string snapshot_not_file(const std::filesystem::path& file) {
  return fmt::format("checkpoint snapshot is not a file: {}", file.string());
}

std::string snapshot_file_size(uint64_t size, uint64_t limit) {
  return fmt::format("checkpoint snapshot is {} bytes; maximum accepted size is {}", size, limit);
}

// Starts with the same constant that is used alone when there is no detail, so both forms share
// their opening words.
std::string checkpoint_mismatch(std::string_view why) { return fmt::format("{}: {}", kCheckpointMismatch, why); }

std::string horizon_unreadable(std::string_view why) { return fmt::format("utxo-horizon.json: {}", why); }

std::string horizon_network(std::string_view stored, std::string_view expected) {
  return fmt::format("utxo-horizon.json holds {} state, expected {}", stored, expected);
}

// Names the commitment so the repeated entry can be found in the file; the kUtxoRepeat text for
// checkpoint snapshots does not.
std::string horizon_repeated_commitment(std::string_view commit) {
  return fmt::format("utxo-horizon.json: commitment {} appears twice", commit);
}

std::string headers_line(uint64_t line, std::string_view why) { return fmt::format("headers.jsonl line {}: {}", line, why); }

}  // namespace msg

}  // namespace quintaros::storage
