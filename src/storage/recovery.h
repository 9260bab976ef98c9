// Resetting a stopped node's data directory to a fresh genesis, and the journaled swap
// that installs a chain built beside the data directory.
//
// The old chain files are never deleted: they move into a new "recovery-backup-<n>"
// directory inside the data directory. Everything that is not a chain file (the wallet,
// "install-id", "peers.json", the miner seed, the lock file) stays where it is.
//
// Durability of a swap, each step on stable storage before the next:
//   1. ".recovery-journal.json" written and synced under a temporary name, linked into
//      place (never over another journal), the directory synced; a journal under its
//      own name is always whole, and one that cannot be written undoes the run;
//   2. the present chain files renamed into the backup; both directories synced;
//   3. the staged chain files renamed into the data directory; the directory synced;
//   4. the caller's check of the installed files;
//   5. the journal removed, the directory synced.
// The chain store refuses a directory holding the journal, so a crash during 2-5 leaves
// a directory no node starts from silently: the user restores the backup it names.
//
// Thread rules: runs in the caller's thread. The caller holds the data-directory lock
// (dirlock.h); nothing here locks. The directory-name counter is process-wide.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chain_store.h"
#include "storage/codec_format.h"
#include "storage/data_files.h"
#include "storage/env.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::storage::recovery {

// The chain files a reset moves, in the order they are moved.
inline constexpr const auto& kChainFiles = files::kChainFiles;
inline constexpr std::string_view kBackupPrefix = "recovery-backup-";
inline constexpr std::string_view kStagingPrefix = ".recovery-staging-";

struct RecoverOptions {
  std::filesystem::path data_dir;
  types::NetworkId network = types::NetworkId::Devnet;  // as the caller was explicitly given it
  bool force = false;                                    // the caller's confirmation
  std::string_view operation = "recover-stalled-fork";   // the command, as the journal names it
};

struct PreviousTip {
  std::string validated_tip;
  uint64_t block_count = 0;
};

struct RecoverReport {
  std::filesystem::path backup;
  std::string genesis;               // 64 lower-case hex digits
  std::vector<std::string> moved;    // chain files now in the backup, in kChainFiles order
  std::optional<PreviousTip> previous_tip;
  codec::Format format = codec::Format::Binary;  // kept by the reset
};

// Resets `options.data_dir` to a fresh genesis of `options.network`, keeping its storage
// format. Checks first (force, the directory, one chain format, a chain present, no
// interrupted operation, a record naming this network and its genuine genesis); then
// builds the genesis in a hidden staging directory and swaps it in as described above.
// A failure before the journal changes nothing; after it, the message says where the
// originals are. The store's Env is used for every durable step.
std::expected<RecoverReport, types::Error> recover_stalled_fork(const RecoverOptions& options,
                                                         const StoreOptions& store_options);

// Supporting operations.

// The kChainFiles present in `dir` as regular files, inspected without following links;
// a link or other non-regular entry is refused.
std::expected<std::vector<std::string>, types::Error> present_chain_files(Env& env, const std::filesystem::path& dir);

// A new directory "<prefix><nanoseconds>-<counter>" directly inside `parent`.
std::expected<std::filesystem::path, types::Error> unique_dir(const std::filesystem::path& parent, std::string_view prefix);

// Fully synchronises a directory's entries: "fsync <dir>" with the system error below.
std::expected<void, types::Error> checked_sync(Env& env, const std::filesystem::path& dir);

// The journal's text: pretty JSON with "backup", "network", "started_unix" and the
// "operation" that wrote it; no line end.
std::string journal_json(const std::filesystem::path& backup, types::NetworkId network, uint64_t started_unix,
                         std::string_view operation);

// Steps 1-5 of the swap (header); `started_unix` and `operation` go into the journal.
// `present` are the data directory's files to move; every file of `installed` found in
// `staging` is installed, then `staging` is removed with what is left in it. `verify`
// checks the installed directory before the journal goes; its error comes back under
// "the <label> datadir did not verify; the originals are in <backup> ...".
// The journal is complete and synced under a temporary name before it is linked into
// place, so a journal under its own name is always whole. When it cannot be written,
// `staging` and the (still empty) `backup` are removed and the error says that the
// datadir was not changed.
struct SwapPlan {
  std::filesystem::path data_dir;
  std::filesystem::path staging;
  std::filesystem::path backup;
  std::vector<std::string> present;
  types::NetworkId network = types::NetworkId::Devnet;
  uint64_t started_unix = 0;
  std::string_view operation;
  std::string_view label;
};
std::expected<void, types::Error> swap_in_staged(Env& env, const SwapPlan& plan,
                                          const std::function<std::expected<void, types::Error>()>& verify);

}  // namespace quintaros::storage::recovery
