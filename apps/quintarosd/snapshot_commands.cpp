/*
 * Moves a whole chain out of a data directory or into one. The export copies only the prefix that
 * the chain record marks as validated, then writes a manifest describing it. The import treats a
 * snapshot as a claim to be checked: after its refusals it builds a copy in a staging folder,
 * replays it, compares it with the manifest if there is one, and swaps it in last. That order
 * keeps the live chain files in place until their replacement has been verified, so a new check
 * belongs before the swap.
 */
#include "quintarosd/snapshot_commands.h"

#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

#include "quintarosd/chain_commands.h"
#include "storage/codec.h"
#include "storage/data_dir.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "storage/install_id.h"
#include "storage/recovery.h"
#include "storage/snapshot_manifest.h"
#include "types/progress.h"

namespace quintaros::quintarosd_app {

namespace {

namespace fs = std::filesystem;
using storage::Env;
using storage::FileInfo;
using storage::OpenMode;
namespace codec = storage::codec;

constexpr std::string_view kManifestName = "snapshot.json";
constexpr std::string_view kImportStagingPrefix = ".import-staging-";

types::Error io(std::error_code ec, std::string_view context = {}) { return types::Error(storage::StorageError::io(ec, context).message); }
types::Error from_storage(const storage::StorageError& e) { return types::Error(e.message); }

// Compares what the paths refer to, not their spelling, so a relative path or a link to the data
// directory is recognised. When either cannot be looked at, such as an export folder not yet
// created, the answer is false.
bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The first `length` bytes of `from` into `to` through "<to>.tmp": written, synced,
// renamed, the folder synced.
std::expected<void, types::Error> copy_prefix(Env& env, const fs::path& from, const fs::path& to, uint64_t length) {
  auto source = env.open_readable(from);
  if (!source) return std::unexpected(io(source.error(), storage::display_path(from)));
  // Holds an error that concerns the source. atomic_replace carries back only an error code, so
  // stop keeps the full message here and returns a generic code merely to abort the replacement.
  std::optional<types::Error> refused;
  auto stop = [&](types::Error e) -> storage::IoResult<void> {
    refused = std::move(e);
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto copied = storage::atomic_replace(env, to, [&](storage::WritableFile& out) -> storage::IoResult<void> {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t left = length;
    while (left > 0) {
      // Each request is capped at what is left, so bytes past the prefix are not read: with a
      // length of 150000, full reads through the 65536-byte buffer take 65536, 65536 and then
      // 18928.
      auto n = (*source)->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(left, buf.size())));
      if (!n) return stop(io(n.error(), storage::display_path(from)));
      // A read of zero bytes is the end of the file; without this test a source shorter than
      // `length` would loop for ever.
      if (*n == 0) return stop(types::Error(fmt::format("{} ended before its {} validated bytes", storage::display_path(from), length)));
      if (auto r = out.append(types::ByteSpan(buf.data(), *n)); !r) return r;
      left -= *n;
    }
    return {};
  });
  // Tested before `copied`, which in that case holds only the generic code and would blame the
  // temporary file for a fault in the source.
  if (refused) return std::unexpected(std::move(*refused));
  if (!copied) {
    const auto& e = copied.error();
    const fs::path named = e.step == storage::ReplaceStep::SyncDir ? to.parent_path() : storage::temp_sibling(to);
    return std::unexpected(io(e.error, storage::display_path(named)));
  }
  return {};
}

// Writes `blocks` in `format` to a new file, synced.
std::expected<void, types::Error> write_chain_file(Env& env, const fs::path& target, const std::vector<consensus::Block>& blocks,
                                            codec::Format format) {
  const std::string shown = storage::display_path(target);
  // Writes straight to the target with no temporary and rename, which suits a file in the staging
  // folder: a half-written one is discarded with the folder.
  auto out = env.open_writable(target, OpenMode::Truncate);
  if (!out) return std::unexpected(io(out.error(), shown));
  for (const auto& block : blocks) {
    auto record = codec::encode_block(block, format);
    if (!record) return std::unexpected(from_storage(record.error()));
    if (auto r = (*out)->append(*record); !r) return std::unexpected(io(r.error(), shown));
  }
  if (auto r = (*out)->sync(); !r) return std::unexpected(io(r.error(), shown));
  if (auto r = (*out)->close(); !r) return std::unexpected(io(r.error(), shown));
  return {};
}

// Staging folders of earlier imports, and the empty backup folders such a run made
// before it was killed. Imports run under the data-directory lock, so one found by the
// next import belongs to a run whose process is gone. Called only when no journal is
// present; a backup that holds anything is never touched.
void remove_stale_staging(const fs::path& data_dir) {
  std::error_code ec;
  // Paths are gathered first and deleted after the walk, because it is unspecified whether a
  // directory iterator notices entries removed under it.
  std::vector<fs::path> stale;
  std::vector<fs::path> backups;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kImportStagingPrefix)) stale.push_back(it->path());
    if (name.starts_with(storage::recovery::kBackupPrefix)) backups.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
  for (const auto& p : backups) {
    // symlink_status keeps a link with a backup's name from being taken for a folder. fs::remove
    // deletes a directory only when it is empty, a second guard after is_empty.
    if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
  }
}

std::string debug_network(types::NetworkId n) { return types::debug_string(n); }

}  // namespace

std::expected<void, types::Error> export_snapshot_command(const fs::path& data_dir, types::NetworkId /*network*/, const fs::path& out,
                                                   const storage::StoreOptions& options) {
  Env& env = *options.env;
  const storage::ChainStore store(options);
  // Comes before the record is read, as a data directory caught in the middle of a swap may hold a
  // record and a chain file that do not belong together.
  if (auto r = store.refuse_if_interrupted_recovery(data_dir); !r) return std::unexpected(from_storage(r.error()));
  const auto meta = store.read_meta(data_dir);
  // A chain starting above height 0 lacks its early blocks, so an importer could not replay it
  // from genesis. A missing record passes here and is refused further down.
  if (meta && (meta->first_height != 0 || meta->pruned)) {
    return std::unexpected(types::Error(
        "this datadir is pruned \u2014 it cannot export a full snapshot. Resync from an archive node (a seed) first"));
  }
  const codec::Format format = codec::detect(env, data_dir);
  const std::string_view file_name = codec::chain_file_name(format);
  const auto source = data_dir / file_name;
  auto info = env.stat(source, true);
  if (!info || !info->exists()) {
    return std::unexpected(types::Error(fmt::format("no {} in {}", file_name, storage::display_path(data_dir))));
  }
  // Exporting onto itself would replace the live chain file with its own validated prefix and drop
  // the tail.
  if (same_directory(out, data_dir)) {
    return std::unexpected(types::Error("--out names the data directory itself; export into another directory"));
  }
  // Without the record nothing says which prefix of the file was verified, so nothing
  // is copied.
  if (!meta) return std::unexpected(types::Error("no chain-meta.json \u2014 run the node once"));
  // For example, with 1000 validated bytes a file of 900 is refused, while one of 1200 is exported
  // as its first 1000.
  if (info->size < meta->validated_bytes) {
    return std::unexpected(types::Error(fmt::format("{} holds {} bytes, fewer than the {} that chain-meta.json validated",
                                             storage::display_path(source), info->size, meta->validated_bytes)));
  }
  if (auto r = env.create_directories(out); !r) return std::unexpected(io(r.error(), storage::display_path(out)));
  // Only the validated bytes: a tail beyond them was never verified, and the manifest
  // describes exactly the validated chain.
  if (auto r = copy_prefix(env, source, out / file_name, meta->validated_bytes); !r) return r;

  // Filled from the record and the detected format, without opening the chain, and written after
  // the chain file, so a failed copy writes no manifest.
  storage::SnapshotManifest manifest;
  manifest.v = 1;
  manifest.network = meta->network;
  manifest.genesis = meta->genesis_hash;
  manifest.tip = meta->validated_tip;
  manifest.blocks = meta->block_count;
  manifest.format = format;
  const std::string text = storage::manifest_json(manifest);
  if (auto r = storage::atomic_replace(env, out / kManifestName, types::as_bytes(text), storage::Durability::Synced); !r) {
    return std::unexpected(io(r.error(), storage::display_path(out / kManifestName)));
  }
  fmt::print("wrote.......... {}\n", out.string());
  fmt::print("blocks......... {}\n", meta->block_count);
  fmt::print("tip............ {}\n", meta->validated_tip);
  fmt::print("genesis........ {}\n", meta->genesis_hash);
  fmt::print("network........ {}\n", debug_network(meta->network));
  fmt::print("verify......... importer re-checks PoW and supply\n");
  return {};
}

std::expected<void, types::Error> import_snapshot_command(const fs::path& data_dir, types::NetworkId network, const fs::path& from,
                                                   const storage::StoreOptions& options) {
  Env& env = *options.env;
  const storage::ChainStore store(options);
  fmt::print("importing...... {}\n", from.string());
  fmt::print("verify......... full PoW + supply (not trusted)\n");
  std::fflush(stdout);

  // Also the precondition of remove_stale_staging: with a swap unfinished, a staging folder may
  // still hold files that the recovery needs.
  if (auto r = store.refuse_if_interrupted_recovery(data_dir); !r) return std::unexpected(from_storage(r.error()));
  if (same_directory(from, data_dir)) {
    return std::unexpected(types::Error("--from names the data directory itself; import from a snapshot directory elsewhere"));
  }

  fs::path source;
  codec::Format source_format = codec::Format::Json;
  auto from_info = env.stat(from, true);
  // A regular file is taken as the chain itself and its format judged by extension: chain.bin is
  // binary, any other name is read as JSON. A folder is searched for the binary file first, so
  // when both are there the binary one wins.
  if (from_info && from_info->kind == FileInfo::Kind::Regular) {
    source = from;
    const auto ext = from.extension();
    source_format = ext == ".bin" ? codec::Format::Binary : codec::Format::Json;
  } else if (auto bin = env.stat(from / storage::files::kBlocksBin, true); bin && bin->exists()) {
    source = from / storage::files::kBlocksBin;
    source_format = codec::Format::Binary;
  } else {
    source = from / storage::files::kBlocksJsonl;
  }
  auto source_info = env.stat(source, true);
  if (!source_info || !source_info->exists()) {
    return std::unexpected(types::Error(fmt::format("no {} or {} at {}", storage::files::kBlocksBin, storage::files::kBlocksJsonl,
                                             from.string())));
  }
  // A device or pipe reads as no blocks at all, which would replace the chain with a bare
  // genesis.
  if (source_info->kind != FileInfo::Kind::Regular) {
    return std::unexpected(types::Error(fmt::format("{} is not a regular file; refusing", storage::display_path(source))));
  }
  if (source_info->size == 0) {
    return std::unexpected(
        types::Error(fmt::format("the chain file {} is empty \u2014 nothing to import", storage::display_path(source))));
  }

  // Optional: without a readable manifest its comparisons are skipped, while the replay and the
  // supply check still run.
  std::optional<storage::SnapshotManifest> manifest;
  if (auto bytes = env.read_file(from / kManifestName)) {
    manifest = storage::parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (manifest && manifest->network != network) {
    return std::unexpected(types::Error(fmt::format("snapshot is {} but {} was requested", debug_network(manifest->network),
                                             debug_network(network))));
  }
  // The same refusals as every command that opens the chain: an import never swaps out
  // a chain of another network or genesis.
  auto fresh = store.new_chain(network);
  // The fresh chain is built only for its genesis hash, which the target's record and the manifest
  // are both measured against.
  if (!fresh) return std::unexpected(from_storage(fresh.error()));
  const std::string network_genesis = fresh->genesis_hash().to_string();
  if (const auto target = store.read_meta(data_dir)) {
    if (target->network != network) {
      return std::unexpected(
          types::Error(storage::msg::network_mismatch(types::to_string(target->network), types::to_string(network))));
    }
    if (!target->genesis_hash.empty() && target->genesis_hash != network_genesis) {
      return std::unexpected(
          types::Error(storage::msg::genesis_mismatch(target->genesis_hash, types::name(network), network_genesis)));
    }
  }
  // The manifest's genesis is the snapshot's claim; the provisional record must never
  // carry it, or the load would blame the target for it.
  if (manifest && !manifest->genesis.empty() && manifest->genesis != network_genesis) {
    return std::unexpected(types::Error(fmt::format("imported genesis {} != snapshot genesis {} in {}", network_genesis,
                                             manifest->genesis, storage::display_path(from / kManifestName))));
  }
  if (auto r = env.create_directories(data_dir); !r) return std::unexpected(io(r.error(), storage::display_path(data_dir)));
  remove_stale_staging(data_dir);

  // Everything is built and verified in a staging directory; the data directory changes
  // only in the swap at the end.
  auto staging = storage::recovery::unique_dir(data_dir, kImportStagingPrefix);
  if (!staging) return std::unexpected(staging.error());
  // Failures between here and the swap return through this, so the staging folder goes with them.
  // An error of the clean-up itself is ignored so that the caller sees the original one.
  auto discard = [&](types::Error e) -> std::expected<void, types::Error> {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return std::unexpected(std::move(e));
  };

  // The staged record must name this installation, so the id is shared with it.
  const auto own_id = data_dir / storage::files::kInstallId;
  if (auto id = storage::read_install_id(env, data_dir)) {
    auto f = env.open_writable(*staging / storage::files::kInstallId, OpenMode::Exclusive);
    if (!f) return discard(io(f.error()));
    if (auto r = (*f)->append(types::as_bytes(*id)); !r) return discard(io(r.error()));
    if (auto r = (*f)->sync(); !r) return discard(io(r.error()));
    if (auto r = (*f)->close(); !r) return discard(io(r.error()));
  }

  // The format follows the data directory, not the snapshot, so the staged file gets the name and
  // encoding already in use there.
  const codec::Format target_format = codec::detect(env, data_dir);
  const auto staged_file = *staging / codec::chain_file_name(target_format);
  if (target_format == source_format) {
    auto info = env.stat(source, true);
    if (!info) return discard(io(info.error(), storage::display_path(source)));
    if (auto r = copy_prefix(env, source, staged_file, info->size); !r) return discard(r.error());
  } else {
    // Converting decodes the whole chain into memory before writing, unlike the byte copy above,
    // which needs one 64 KiB buffer.
    auto blocks = codec::read_blocks(env, source, source_format);
    if (!blocks) return discard(from_storage(blocks.error()));
    if (auto r = write_chain_file(env, staged_file, *blocks, target_format); !r) return discard(r.error());
  }

  storage::ChainMeta provisional;
  provisional.network = network;
  // By now a manifest genesis is either empty or equal to the network's, so no foreign one gets
  // in. No validated length or tip is set, as nothing in staging has been verified yet.
  provisional.genesis_hash = manifest ? manifest->genesis : "";
  provisional.block_count = manifest ? manifest->blocks : 0;
  if (auto r = storage::write_meta(env, *staging, provisional); !r) return discard(from_storage(r.error()));

  // The replay re-verifies every block, which takes long on a big chain: a line every
  // few seconds says how far it is.
  types::ProgressMeter meter(*options.clock, "verifying", "blocks");
  auto chain = store.load_or_new_with_progress(*staging, network, [&](uint64_t done, uint64_t total) {
    if (auto line = meter.update(done, total)) {
      fmt::print("{}\n", *line);
      std::fflush(stdout);
    }
    return true;
  });
  if (!chain) return discard(from_storage(chain.error()));
  if (chain->block_count() == 0) {
    return discard(types::Error(fmt::format("the chain file {} holds no block \u2014 nothing to import", storage::display_path(source))));
  }
  if (auto r = chain->verify_supply(); !r) return discard(types::Error(r.error().to_string()));
  if (manifest) {
    // Replay alone accepts a chain cut short: if the snapshot ended at block 1000 and the file
    // stops after 990, each block can still be valid and the tip comparison shows the loss.
    const std::string tip = chain->tip_hash().to_string();
    if (!manifest->tip.empty() && tip != manifest->tip) {
      return discard(types::Error(fmt::format("imported tip {} != snapshot tip {}", tip, manifest->tip)));
    }
    const std::string genesis = chain->genesis_hash().to_string();
    if (!manifest->genesis.empty() && genesis != manifest->genesis) {
      return discard(types::Error(fmt::format("imported genesis {} != snapshot genesis {}", genesis, manifest->genesis)));
    }
  }
  // Saved only after the checks above, so the files to be swapped in come from a verified chain.
  if (auto r = store.save(*staging, *chain); !r) return discard(from_storage(r.error()));

  auto present = storage::recovery::present_chain_files(env, data_dir);
  if (!present) return discard(present.error());
  // A kept checkpoint snapshot describes the chain it bootstrapped, so it leaves with it.
  for (std::string_view name : {storage::files::kCheckpointV3, storage::files::kCheckpointV2}) {
    if (auto info = env.stat(data_dir / name, false); info && info->kind == FileInfo::Kind::Regular) {
      present->emplace_back(name);
    }
  }
  auto backup = storage::recovery::unique_dir(data_dir, storage::recovery::kBackupPrefix);
  if (!backup) return discard(backup.error());
  // A directory without an id of its own adopts the one the staged record names.
  const bool adopt_id = !storage::read_install_id(env, data_dir);
  if (adopt_id) {
    // The staged record names this id, so the data directory needs it before the installed files
    // are checked against that record. On failure the backup folder is still empty and is removed
    // here, as discard knows only of staging.
    if (auto r = env.rename(*staging / storage::files::kInstallId, own_id); !r) {
      std::error_code ignored;
      fs::remove(*backup, ignored);
      return discard(io(r.error(), storage::display_path(own_id)));
    }
  }
  const storage::recovery::SwapPlan plan{data_dir, *staging, *backup, *present, network, options.clock->now_unix(),
                                         "import-snapshot", "imported"};
  // The callback judges the files in the data directory itself, not the staged ones, so it catches
  // a swap that left files and record out of step.
  auto swapped = storage::recovery::swap_in_staged(env, plan, [&] {
    if (store.is_own_file_trusted(data_dir)) return std::expected<void, types::Error>{};
    return std::expected<void, types::Error>(std::unexpected(types::Error("the installed chain files do not match their record")));
  });
  // No discard here: once files may have moved, staging and backup can hold the only copies, so
  // this function leaves both in place.
  if (!swapped) {
    // Without a journal nothing moved: the adopted id goes too, as the run found the directory.
    if (auto j = env.stat(data_dir / storage::files::kRecoveryJournal, false); adopt_id && j && !j->exists()) {
      (void)env.remove(own_id);
    }
    return std::unexpected(swapped.error());
  }
  if (present->empty()) {
    std::error_code ignored;
    fs::remove(*backup, ignored);  // nothing was replaced, so nothing to keep
  } else {
    fmt::print("backup......... {}\n", storage::display_path(*backup));
  }
  // Passes on the chain object verified in staging, which spares a second replay of the installed
  // files.
  print_status(env, *chain, data_dir, network);
  return {};
}

}  // namespace quintaros::quintarosd_app
