// The chain-moving commands of quintarosd: chain snapshots (export-snapshot,
// import-snapshot), checkpoint state snapshots (export-checkpoint-snapshot,
// import-checkpoint-snapshot), the storage migration (migrate-storage) and the
// stalled-fork reset (recover-stalled-fork).
//
// They run in the main thread while start-up holds the data-directory lock, print their
// report lines to standard output and return the first failure unchanged. Every file
// they write is synchronised before it is renamed into place and its folder after.
// `store` carries the file system and, for tests, the pins and checkpoint rule.
#pragma once

#include <expected>
#include <filesystem>

#include "storage/chain_store.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd_app {

// Copies the validated bytes of the chain file (never a tail beyond them) into `out`
// with a "snapshot.json" manifest.
std::expected<void, types::Error> export_snapshot_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                                   const std::filesystem::path& out,
                                                   const storage::StoreOptions& store);

// Builds and fully re-verifies the snapshot's chain in a staging directory inside the
// data directory, then swaps it in with the old chain files (and a kept checkpoint
// snapshot) moved to a backup. Refuses, before writing anything, a target holding a
// chain of another network or genesis, a chain file that is empty or not a regular
// file, and a manifest naming another genesis. Staging folders of earlier, killed
// imports are removed first. A failure before the swap leaves the data directory as it
// was.
std::expected<void, types::Error> import_snapshot_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                                   const std::filesystem::path& from,
                                                   const storage::StoreOptions& store);

// Writes the checkpoint snapshot through an exclusively created temporary beside `out`.
std::expected<void, types::Error> export_checkpoint_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                                     const std::filesystem::path& out,
                                                     const storage::StoreOptions& store);

std::expected<void, types::Error> import_checkpoint_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                                     const std::filesystem::path& from,
                                                     const storage::StoreOptions& store);

// Rewrites "blocks.jsonl" as "blocks.bin", keeping the old file as "blocks.jsonl.pre-binary".
// A record of this installation keeps vouching for exactly the converted validated
// prefix: blocks after it are converted but left for the next load to verify. A failure
// before the swap removes "blocks.bin.tmp".
std::expected<void, types::Error> migrate_storage_command(const std::filesystem::path& data_dir,
                                                   const storage::StoreOptions& store);

// The reset itself (after start-up's checks and lock) and its report.
std::expected<void, types::Error> recover_stalled_fork_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                                        const storage::StoreOptions& store);

}  // namespace quintaros::quintarosd_app
