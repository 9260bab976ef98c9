// Checkpoint state snapshots: the whole ledger state at a pinned height, so that a new
// node can start there instead of replaying every block before it.
//
// A snapshot holds the compact headers 0..h, the last min(500, h + 1) blocks ending at
// h, every unspent output at h (ascending by commitment) with its height, the minted
// and burned totals and the kernel sum. File: the record's binary form followed by its
// SHA-256 digest (32 bytes); at most 536,870,912 bytes.
//
// Only a snapshot at the compiled checkpoint is made or accepted: mainnet, height
// 540,000, the hash pinned for it. The rule is a parameter so that tests can exercise a
// devnet chain with a test pin table; the public entry points use the mainnet rule.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/chain.h"
#include "consensus/pins.h"
#include "crypto/output.h"
#include "ledger/ledger_state.h"
#include "storage/env.h"
#include "storage/storage_error.h"
#include "types/environment.h"
#include "types/bytes.h"
#include "types/hash256.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::storage {

inline constexpr uint64_t kCheckpointHeight = 540'000;
inline constexpr uint64_t kCheckpointFileLimit = 536'870'912;
inline constexpr uint64_t kCheckpointWriteLimit = 536'870'880;
inline constexpr uint64_t kCheckpointReadLimit = 536'870'904;
inline constexpr uint32_t kCheckpointVersion = 2;
inline constexpr uint64_t kCheckpointRecentBodies = 500;

struct CheckpointUtxo {
  uint64_t height = 0;
  crypto::Output output;
  bool operator==(const CheckpointUtxo&) const = default;
};

struct CheckpointSnapshot {
  uint32_t version = kCheckpointVersion;
  types::NetworkId network = types::NetworkId::Mainnet;
  uint64_t checkpoint_height = 0;
  types::Hash256 checkpoint_hash{};
  std::vector<consensus::CompactHeader> headers;
  std::vector<consensus::Block> recent;
  std::vector<CheckpointUtxo> utxos;
  uint64_t minted = 0;
  uint64_t burned = 0;
  types::Bytes32 kernel_sum{};
  // Set only by checkpoint_snapshot_from_chain and by a successful authentication;
  // never read from a file.
  bool authenticated = false;

  bool operator==(const CheckpointSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<CheckpointUtxo>) {
  return types::record<CheckpointUtxo>("CheckpointUtxo", types::field("height", &CheckpointUtxo::height),
                                       types::field("output", &CheckpointUtxo::output));
}

constexpr auto describe(std::type_identity<CheckpointSnapshot>) {
  using S = CheckpointSnapshot;
  using types::field;
  return types::record<S>("CheckpointSnapshot", field("version", &S::version), field("network", &S::network),
                          field("checkpoint_height", &S::checkpoint_height),
                          field("checkpoint_hash", &S::checkpoint_hash), field("headers", &S::headers),
                          field("recent", &S::recent), field("utxos", &S::utxos), field("minted", &S::minted),
                          field("burned", &S::burned), field("kernel_sum", &S::kernel_sum));
}

// Which checkpoint a build makes and accepts.
struct CheckpointRule {
  types::NetworkId network = types::NetworkId::Mainnet;
  uint64_t height = kCheckpointHeight;
  consensus::PinTable pins;  // the hash at `height` must be pinned here

  // Mainnet at 540,000 with the compiled pins.
  static CheckpointRule compiled();
};

// The snapshot at the rule's checkpoint, from an archive chain. Errors, in this order:
// "checkpoint state snapshots are mainnet-only", "checkpoint state export requires an
// archive datadir with bodies from genesis", "archive reaches only {} blocks; checkpoint
// export needs {}", "local archive does not contain the compiled checkpoint hash at
// height {}", or a failure of the state-only replay to the checkpoint. Writes nothing.
std::expected<CheckpointSnapshot, StorageError> checkpoint_snapshot_from_chain(const consensus::Chain& chain);
std::expected<CheckpointSnapshot, StorageError> checkpoint_snapshot_from_chain(const consensus::Chain& chain,
                                                                               const CheckpointRule& rule);

// Writes the snapshot to `tmp` (created or truncated) through a buffered writer,
// flushes, fully synchronises and closes it, then renames it over `target`. Refuses
// "only authenticated v2 in-memory snapshots may be exported" and inconsistent
// snapshots; leaves `tmp` in place on failure (the caller removes it).
std::expected<void, StorageError> export_checkpoint_snapshot(Env& env, const std::filesystem::path& tmp,
                                                             const CheckpointSnapshot& snapshot,
                                                             const std::filesystem::path& target);

// Reads, digests and authenticates a snapshot file for `dir` in the documented order of
// refusals (interrupted operation, not a file, empty, too large, not a fresh directory,
// "QUINTAROS_NO_ASSUME_VALID" set in `environment`, another network), then checks it
// against the rule: "checkpoint snapshot does not match the compiled checkpoint: {}".
std::expected<CheckpointSnapshot, StorageError> read_checkpoint_snapshot(Env& env, const std::filesystem::path& dir,
                                                                         const std::filesystem::path& file,
                                                                         types::NetworkId network,
                                                                         const CheckpointRule& rule,
                                                                         const types::Environment& environment);

// read_checkpoint_snapshot with the file's bytes as they were digested: an import keeps
// exactly what it authenticated, never a second read of a file that may have changed.
struct CheckpointFile {
  CheckpointSnapshot snapshot;
  types::Bytes bytes;
};
std::expected<CheckpointFile, StorageError> read_checkpoint_file(Env& env, const std::filesystem::path& dir,
                                                                 const std::filesystem::path& file,
                                                                 types::NetworkId network, const CheckpointRule& rule,
                                                                 const types::Environment& environment);

// Authentication alone: the snapshot's own consistency and its agreement with the rule.
std::expected<void, std::string> authenticate_snapshot(const CheckpointSnapshot& snapshot, const CheckpointRule& rule);

// The ledger state at the checkpoint: the snapshot's unspent outputs, minted and burned
// totals and kernel sum at its height. Transaction and kernel counts are unknown and
// read 0. Invalid ("checkpoint snapshot does not match the compiled checkpoint: {}")
// when the UTXO records are out of order or repeat a commitment.
std::expected<ledger::LedgerState, StorageError> checkpoint_state(const CheckpointSnapshot& snapshot);

}  // namespace quintaros::storage
