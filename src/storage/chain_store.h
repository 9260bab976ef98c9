// The chain store: a Chain kept in a data directory, saved after every change and loaded
// at start-up without replaying what this installation already verified.
//
// Files (all in the data directory):
//   "blocks.bin" | "blocks.jsonl"   the stored blocks (codec.h); appended, or rewritten
//                                   through "<name>.tmp" when the history diverged
//   "chain-meta.json"               the validation record (chain_meta.h), written last
//   "install-id"                    who validated (install_id.h)
//   "utxo-horizon.json", "headers.jsonl"
//                                   a pruned chain's state and headers below its base
//                                   (pruned_files.h), fingerprinted in the record
//   "checkpoint-wallet-v3.bin"      kept copy of an imported checkpoint snapshot
//   ".checkpoint-import-in-progress"  present while an import installs its files
//
// Durability: appended blocks are fully synchronised before the record is replaced, and a
// rewritten chain file before its rename; the record is synchronised before its rename
// and the directory after it. So after a crash at any point the record describes a
// prefix of the chain file: the load trusts that prefix, re-verifies any tail beyond it
// and trims the tail at its first torn or refused record.
//
// Thread rules: a ChainStore holds only its options and may be shared between threads,
// but one data directory must have one writer at a time (the daemon holds the
// directory lock, dirlock.h). Loads run in the calling thread, to their end or until a
// progress report answers false.
//
// Bodies: a loaded chain without a prune horizon carries its chain file as the archive
// of its older bodies (chain_archive.h), which every save keeps in step with the file
// once the file is synced; those bodies are read back from the file when they are asked
// for, by a save too (an image names them by hash and reads them without the owner's lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "consensus/chain.h"
#include "consensus/pins.h"
#include "storage/chain_archive.h"
#include "storage/chain_image.h"
#include "storage/chain_meta.h"
#include "storage/checkpoint.h"
#include "storage/codec.h"
#include "storage/env.h"
#include "storage/storage_error.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::storage {

namespace detail {
class FileWindow;
}

struct StoreOptions {
  // The file system: the program's, or a test's. Required, like the clock.
  Env* env = nullptr;
  // The time against which re-verified blocks are checked. Required: the program's
  // clock, or a test's.
  const types::Clock* clock = nullptr;
  // Where "QUINTAROS_NO_ASSUME_VALID" is read. Required, like the clock.
  const types::Environment* environment = nullptr;
  // Pin tables per network; the compiled ones when not given.
  std::optional<consensus::PinTable> pins;
  // Workers that pre-check proofs of work during a full replay.
  size_t replay_threads = 0;  // 0: the number of online processors
  // The checkpoint a snapshot import must match; CheckpointRule::compiled() when empty.
  std::optional<CheckpointRule> checkpoint_rule;
  // Informational lines ("trimmed {} bytes ..."); the process log (target "quintaros_storage") when empty.
  std::function<void(std::string_view)> info;
  // Warnings ("chain-meta.json records {} blocks but ..."); the process log when empty.
  std::function<void(std::string_view)> warn;
};

class ChainStore {
 public:
  // `options.env`, `options.clock` and `options.environment` must be set (a broken
  // invariant otherwise).
  explicit ChainStore(StoreOptions options);

  std::optional<ChainMeta> read_meta(const std::filesystem::path& dir) const;
  std::optional<MetaPeek> peek_meta(const std::filesystem::path& dir) const;
  std::expected<void, StorageError> refuse_if_interrupted_recovery(const std::filesystem::path& dir) const;
  bool checkpoint_counts_unknown(const std::filesystem::path& dir) const;

  // True when the record names this installation (a non-empty validated_by equal to
  // "install-id") and the chain file (per codec::detect) has the validated length, and,
  // when pruned, the side files have their validated sizes, fingerprints and horizon
  // work. No failure: a missing or unreadable record is false.
  bool is_own_file_trusted(const std::filesystem::path& dir) const;

  // A pruned record of the older layout (no horizon fingerprint) whose other checks pass,
  // with no interrupted operation and no checkpoint side file.
  bool legacy_pruned_migration_candidate(const std::filesystem::path& dir, types::NetworkId network) const;

  // load_or_new_with_progress with no progress report.
  std::expected<consensus::Chain, StorageError> load_or_new(const std::filesystem::path& dir,
                                                            types::NetworkId network) const;

  // The directory's chain, or the network's fresh chain when it holds no chain file
  // (nothing is written then). In order (inspect): creates the directory; refuses
  // interrupted operations, an obsolete "chain.json", a record of another network or
  // genesis, a record of blocks over a missing chain file ("chain-meta.json records {}
  // blocks but its chain file (blocks.bin or blocks.jsonl) is missing") or an empty one
  // ("... but {} is empty"), and an empty "blocks.bin" beside a non-empty
  // "blocks.jsonl". Then (start_from_horizon) a pruned directory starts from its side
  // files. Then (trusted_prefix, apply_trusted) the validated prefix of its own chain
  // file, whose bodies must hash to their headers' roots and whose headers must link,
  // is applied without proofs (progress after every 128th block with the block count
  // and the record's count); a tail beyond it is verified, with the future-time rule
  // judged at each block's own timestamp, and the file is trimmed at the tail's first
  // torn or refused record. Otherwise (replay) every block is re-verified (progress
  // (0, n) first, then as the replay advances). Finally (check_tip_state) the tip's
  // UTXO root and kernel sum against the state, and the supply; a WARN when the file
  // held fewer blocks than the record.
  // A progress report answered false stops the load at that report: Cancelled ("chain
  // load cancelled"), nothing installed, no file changed.
  // A pruned directory's side files must pass the record (else "pruned datadir failed
  // the validation record. ..."); their headers below the horizon must number
  // first_height ("headers.jsonl prefix is {} long, prune horizon is {}"). An older
  // record without the horizon fingerprint is replayed from the horizon and, when it is
  // still a migration candidate and describes the replayed chain, given the fingerprint
  // in place (INFO "Migrated local 1.1.x ...").
  std::expected<consensus::Chain, StorageError> load_or_new_with_progress(const std::filesystem::path& dir,
                                                                          types::NetworkId network,
                                                                          const consensus::Progress& progress) const;

  // Creates the directory and the installation id that a save records, so that a caller
  // learns before long work that saving would fail. Errors: those of ensure_install_id.
  std::expected<void, StorageError> prepare_save(const std::filesystem::path& dir) const;

  // Writes the chain: appends the blocks after the recorded count when the file still
  // holds exactly the recorded history, else rewrites the file; then the record naming
  // this installation. The next load trusts the file and returns the same chain.
  std::expected<void, StorageError> save(const std::filesystem::path& dir, const consensus::Chain& chain) const;

  // The same save from an image of a chain (chain_image.h). An image without the blocks
  // the directory needs (its record no longer ends where the image starts) is refused
  // before anything is written: "{record}: changed since the save was prepared".
  std::expected<void, StorageError> save(const std::filesystem::path& dir, const ChainImage& image) const;

  // What the record says this installation saved, while the chain file has the
  // recorded length; none otherwise (no record, another installation's, a file of
  // another length). Never fails.
  std::optional<SavedChain> saved_chain(const std::filesystem::path& dir) const;

  // Bootstraps a fresh directory from a checkpoint state snapshot file: the refusals
  // and authentication of read_checkpoint_snapshot, then the installation. Nothing is
  // written before the snapshot is authenticated and its chain built (headers 0..h,
  // the state at h, no stored body, base h + 1). Then, each step durable before the
  // next: ".checkpoint-import-in-progress" created exclusively; the authenticated bytes
  // kept as "checkpoint-wallet-v3.bin"; the chain saved with this installation's
  // record; the marker removed. A failure on the way leaves the marker, so every later
  // load refuses the half-installed directory. Returns the directory loaded again.
  std::expected<consensus::Chain, StorageError> import_checkpoint_snapshot(const std::filesystem::path& dir,
                                                                           const std::filesystem::path& file,
                                                                           types::NetworkId network) const;

  // The fresh chain of `network` with this store's pins and assume-valid setting.
  std::expected<consensus::Chain, StorageError> new_chain(types::NetworkId network) const;

  // The file system the store works through, for its owner's other files in the directory.
  Env& env() const { return *options_.env; }

 private:
  uint64_t now() const;
  void info(std::string_view line) const;
  void warn(std::string_view line) const;
  consensus::PinTable pins_for(types::NetworkId network) const;
  // Assume-valid as the network, the chain's pins and "QUINTAROS_NO_ASSUME_VALID" allow.
  void set_assume_valid(consensus::Chain& chain) const;

  struct PrunedCheck {
    enum class Verdict { Failed, Trusted, Legacy } verdict = Verdict::Failed;
    ledger::LedgerState horizon;
    std::vector<consensus::CompactHeader> headers;  // heights below the horizon
  };
  // The side files against the record: this installation's, their validated sizes, the
  // headers fingerprint, and the horizon fingerprint (Legacy when the record has none).
  PrunedCheck check_pruned(const std::filesystem::path& dir, const ChainMeta& meta) const;
  // The chain at the horizon: the checked headers and horizon state, no stored body,
  // base height the number of headers, this store's pins and assume-valid setting.
  std::expected<consensus::Chain, StorageError> chain_from_horizon(types::NetworkId network,
                                                                   const PrunedCheck& check) const;

  // The steps of a load, in order (see load_or_new_with_progress).
  struct Layout {
    std::optional<ChainMeta> meta;
    codec::Format format = codec::Format::Binary;
    std::filesystem::path file;
    bool file_exists = false;
  };
  std::expected<Layout, StorageError> inspect(const std::filesystem::path& dir, types::NetworkId network,
                                              const consensus::Chain& fresh) const;
  // Replaces `chain` with the horizon chain of a pruned record; none for an unpruned one.
  std::expected<std::optional<PrunedCheck>, StorageError> start_from_horizon(const std::filesystem::path& dir,
                                                                             types::NetworkId network,
                                                                             const ChainMeta& meta,
                                                                             consensus::Chain& chain) const;
  // The record boundaries of an own file whose validated prefix the record describes
  // (count, length and tip); none otherwise. Decodes only the prefix's last record.
  // The boundaries are read front to back through a bounded buffer.
  std::optional<codec::Boundaries> trusted_prefix(detail::FileWindow& file, const Layout& layout,
                                                  const consensus::Chain& start) const;
  // Applies the trusted prefix, a run of records at a time decoded and hashed on the
  // workers with their points (ledger::stored_points), then verifies the tail and
  // trims the file at its first refused record. False when a prefix record does not
  // decode, link or hash to its header's root: the caller replays the file instead.
  std::expected<bool, StorageError> apply_trusted(consensus::Chain& chain, detail::FileWindow& file,
                                                  const codec::Boundaries& bounds, const Layout& layout,
                                                  const consensus::Progress& progress) const;
  // Verifies every block of the file (replay_foreign_blocks), streamed through bounded
  // buffers a window of blocks at a time.
  std::expected<void, StorageError> replay(consensus::Chain& chain, const Layout& layout,
                                           const consensus::Progress& progress) const;
  // Threads for a load's parallel work: replay_threads, or the processor count.
  size_t worker_threads() const;
  // The archive of the layout's chain file, attached to an unpruned chain.
  std::shared_ptr<ChainFileArchive> attach_archive(consensus::Chain& chain, const Layout& layout) const;
  std::expected<void, StorageError> check_tip_state(const consensus::Chain& chain) const;
  std::expected<void, StorageError> migrate_legacy_record(const std::filesystem::path& dir, types::NetworkId network,
                                                          const ChainMeta& meta, const PrunedCheck& pruned,
                                                          const consensus::Chain& chain) const;

  // Writes "utxo-horizon.json" and "headers.jsonl" of a pruned chain; returns a record
  // holding their sizes, fingerprints and the horizon work.
  std::expected<ChainMeta, StorageError> write_pruned_side_files(const std::filesystem::path& dir,
                                                                 const PrunedFiles& files) const;

  StoreOptions options_;
};

}  // namespace quintaros::storage
