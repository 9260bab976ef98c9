#include "storage/chain_store.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "consensus/difficulty.h"
#include "consensus/params.h"
#include "storage/codec.h"
#include "storage/data_files.h"
#include "storage/detail/file_window.h"
#include "storage/detail/frame_stream.h"
#include "storage/detail/trusted_runs.h"
#include "storage/file_ops.h"
#include "storage/install_id.h"
#include "storage/markers.h"
#include "storage/pruned_files.h"
#include "types/fatal.h"
#include "types/log.h"
#include "types/processors.h"

namespace quintaros::storage {

namespace {

using consensus::Chain;

std::unexpected<StorageError> io_error(std::error_code ec, std::string_view context) {
  return std::unexpected(StorageError::io(ec, context));
}

std::unexpected<StorageError> consensus_error(const consensus::ConsensusError& e) {
  return std::unexpected(StorageError::invalid(e));
}

bool is_own(const ChainMeta& meta, const std::optional<std::string>& install_id) {
  return !meta.validated_by.empty() && install_id && meta.validated_by == *install_id;
}

}  // namespace

// What the side files of a pruned directory are worth.
ChainStore::PrunedCheck ChainStore::check_pruned(const std::filesystem::path& dir, const ChainMeta& meta) const {
  PrunedCheck out;
  if (!is_own(meta, read_install_id(env(), dir))) return out;
  auto horizon = env().read_file(dir / files::kUtxoHorizon);
  auto headers = env().read_file(dir / files::kHeaders);
  if (!horizon || !headers) return out;
  if (horizon->size() != meta.validated_horizon_bytes || headers->size() != meta.validated_headers_bytes) return out;
  auto state = parse_horizon(*horizon, meta.network);
  auto parsed = parse_headers(*headers);
  if (!state || !parsed) return out;
  // Lines at or above the horizon are ignored: only the prefix below it counts.
  std::vector<consensus::CompactHeader> kept;
  for (auto& h : *parsed)
    if (h.height < meta.first_height) kept.push_back(h);
  const bool headers_match =
      !meta.validated_headers_fingerprint.empty() && headers_fingerprint(kept) == meta.validated_headers_fingerprint;
  if (!headers_match) return out;
  // The chain counts the work of the headers themselves; a record claiming other work
  // does not describe these files. Only an older record may lack the figure.
  consensus::u128 work = 0;
  for (const auto& h : kept) work += consensus::block_work(h.difficulty);
  const bool legacy = meta.validated_horizon_fingerprint.empty();
  if (meta.horizon_work != consensus::to_decimal(work) && !(legacy && meta.horizon_work.empty())) return out;
  if (legacy) {
    out.verdict = PrunedCheck::Verdict::Legacy;
  } else if (horizon_fingerprint(*state) == meta.validated_horizon_fingerprint) {
    out.verdict = PrunedCheck::Verdict::Trusted;
  } else {
    return out;
  }
  out.horizon = std::move(*state);
  out.headers = std::move(kept);
  return out;
}

bool ChainStore::legacy_pruned_migration_candidate(const std::filesystem::path& dir, types::NetworkId network) const {
  auto meta = read_meta(dir);
  if (!meta || meta->network != network || !(meta->pruned || meta->first_height > 0)) return false;
  if (!refuse_if_interrupted_recovery(dir) || checkpoint_counts_unknown(dir)) return false;
  auto file = env().stat(dir / codec::chain_file_name(codec::detect(env(), dir)), true);
  if (!file || file->kind != FileInfo::Kind::Regular || file->size != meta->validated_bytes) return false;
  return check_pruned(dir, *meta).verdict == PrunedCheck::Verdict::Legacy;
}

ChainStore::ChainStore(StoreOptions options) : options_(std::move(options)) {
  if (options_.env == nullptr) types::fatal("a chain store is built with the program's file system");
  if (options_.clock == nullptr || options_.environment == nullptr) {
    types::fatal("a chain store is built with the program's clock and environment");
  }
}

uint64_t ChainStore::now() const { return options_.clock->now_unix(); }

void ChainStore::info(std::string_view line) const {
  if (options_.info) options_.info(line);
  else types::log_event(types::LogLevel::Info, "quintaros_storage", line);
}

void ChainStore::warn(std::string_view line) const {
  if (options_.warn) options_.warn(line);
  else types::log_event(types::LogLevel::Warn, "quintaros_storage", line);
}

std::optional<ChainMeta> ChainStore::read_meta(const std::filesystem::path& dir) const {
  return storage::read_meta(env(), dir);
}

std::optional<MetaPeek> ChainStore::peek_meta(const std::filesystem::path& dir) const {
  return storage::peek_meta(env(), dir);
}

std::expected<void, StorageError> ChainStore::refuse_if_interrupted_recovery(const std::filesystem::path& dir) const {
  return storage::refuse_if_interrupted_recovery(env(), dir);
}

bool ChainStore::checkpoint_counts_unknown(const std::filesystem::path& dir) const {
  return storage::checkpoint_counts_unknown(env(), dir);
}

bool ChainStore::is_own_file_trusted(const std::filesystem::path& dir) const {
  auto meta = read_meta(dir);
  if (!meta || !is_own(*meta, read_install_id(env(), dir))) return false;
  auto info = env().stat(dir / codec::chain_file_name(codec::detect(env(), dir)), true);
  if (!info || info->kind != FileInfo::Kind::Regular || info->size != meta->validated_bytes) return false;
  if (!meta->pruned && meta->first_height == 0) return true;
  const PrunedCheck check = check_pruned(dir, *meta);
  return check.verdict == PrunedCheck::Verdict::Trusted && check.headers.size() == meta->first_height;
}

consensus::PinTable ChainStore::pins_for(types::NetworkId network) const {
  return options_.pins ? *options_.pins : consensus::compiled_pins(network);
}

void ChainStore::set_assume_valid(Chain& chain) const {
  chain.set_assume_valid(consensus::assume_valid_allowed(chain.network(), chain.pins(),
                                                         options_.environment->is_set(files::kNoAssumeValid)));
}

std::expected<Chain, StorageError> ChainStore::new_chain(types::NetworkId network) const {
  auto chain = Chain::new_fair(network, pins_for(network));
  if (!chain) return consensus_error(chain.error());
  set_assume_valid(*chain);
  return std::move(*chain);
}

std::expected<Chain, StorageError> ChainStore::load_or_new(const std::filesystem::path& dir,
                                                           types::NetworkId network) const {
  return load_or_new_with_progress(dir, network, {});
}

std::expected<ChainStore::Layout, StorageError> ChainStore::inspect(const std::filesystem::path& dir,
                                                                   types::NetworkId network,
                                                                   const Chain& fresh) const {
  if (auto r = env().create_directories(dir); !r) return io_error(r.error(), dir.string());
  if (auto r = refuse_if_interrupted_recovery(dir); !r) return std::unexpected(r.error());
  auto obsolete = env().stat(dir / files::kObsoleteChain, false);
  if (!obsolete) return io_error(obsolete.error(), files::kObsoleteChain);
  if (obsolete->exists()) return std::unexpected(StorageError::refused(msg::obsolete_layout(dir)));

  Layout out;
  out.meta = read_meta(dir);
  const auto& meta = out.meta;
  if (meta && meta->network != network) {
    return std::unexpected(
        StorageError::refused(msg::network_mismatch(types::to_string(meta->network), types::to_string(network))));
  }
  const std::string genesis_hex = fresh.genesis_hash().to_string();
  if (meta && !meta->genesis_hash.empty() && meta->genesis_hash != genesis_hex) {
    return std::unexpected(
        StorageError::refused(msg::genesis_mismatch(meta->genesis_hash, types::name(network), genesis_hex)));
  }

  out.format = codec::detect(env(), dir);
  out.file = dir / codec::chain_file_name(out.format);
  auto file_info = env().stat(out.file, true);
  if (!file_info) return io_error(file_info.error(), out.file.string());
  out.file_exists = file_info->exists();
  // The binary file wins the format rule, so an empty one would hide a JSON-lines chain.
  if (out.format == codec::Format::Binary && out.file_exists && file_info->size == 0) {
    auto json = env().stat(dir / files::kBlocksJsonl, true);
    if (json && json->exists() && json->size > 0) {
      return std::unexpected(StorageError::refused(msg::empty_binary_hides_json()));
    }
  }
  // A record of stored blocks over no bytes would load as a fresh chain, and the next
  // save would write that over the record.
  const bool records_bodies = meta && meta->block_count > meta->first_height;
  if (!out.file_exists && meta && meta->block_count > 0) {
    return std::unexpected(StorageError::refused(msg::chain_file_missing(meta->block_count)));
  }
  if (out.file_exists && file_info->size == 0 && records_bodies) {
    return std::unexpected(
        StorageError::refused(msg::chain_file_empty(meta->block_count, codec::chain_file_name(out.format))));
  }
  return out;
}

std::expected<std::optional<ChainStore::PrunedCheck>, StorageError> ChainStore::start_from_horizon(
    const std::filesystem::path& dir, types::NetworkId network, const ChainMeta& meta, Chain& chain) const {
  if (!meta.pruned && meta.first_height == 0) return std::nullopt;
  PrunedCheck pruned = check_pruned(dir, meta);
  if (pruned.verdict == PrunedCheck::Verdict::Failed ||
      (pruned.verdict == PrunedCheck::Verdict::Legacy && !legacy_pruned_migration_candidate(dir, network))) {
    return std::unexpected(StorageError::refused(std::string(msg::kPrunedRecordFailed)));
  }
  if (pruned.headers.size() != meta.first_height) {
    return std::unexpected(StorageError::corrupt(msg::headers_prefix(pruned.headers.size(), meta.first_height)));
  }
  auto start = chain_from_horizon(network, pruned);
  if (!start) return std::unexpected(start.error());
  chain = std::move(*start);
  return pruned;
}

namespace {

// The record boundaries of the good framing prefix of a chain file, read front to back
// through a bounded buffer without decoding a payload.
codec::Boundaries stream_boundaries(Env& env, const std::filesystem::path& file, codec::Format format) {
  codec::Boundaries out;
  detail::FrameStream frames(env, file, format);
  while (auto frame = frames.next()) {
    out.records.emplace_back();
    out.starts.push_back(frame->start);
    out.ends.push_back(frame->end);
  }
  out.failure = frames.failure();
  return out;
}

}  // namespace

std::optional<codec::Boundaries> ChainStore::trusted_prefix(detail::FileWindow& file, const Layout& layout,
                                                             const Chain& start) const {
  const ChainMeta& meta = *layout.meta;
  if (file.size() < meta.validated_bytes) return std::nullopt;
  auto bounds = stream_boundaries(env(), layout.file, layout.format);
  size_t prefix = 0;
  while (prefix < bounds.ends.size() && bounds.ends[prefix] <= meta.validated_bytes) ++prefix;
  const uint64_t prefix_end = prefix == 0 ? 0 : bounds.ends[prefix - 1];
  if (prefix_end != meta.validated_bytes || start.base_height() + prefix != meta.block_count) return std::nullopt;
  if (prefix == 0) {
    if (meta.validated_tip != start.tip_hash().to_string()) return std::nullopt;
    return bounds;
  }
  const uint64_t at = bounds.starts[prefix - 1];
  auto record = file.at(at, bounds.ends[prefix - 1] - at);
  if (!record) return std::nullopt;
  auto last = codec::decode_record(*record, layout.format, prefix - 1);
  if (!last || last->hash().to_string() != meta.validated_tip) return std::nullopt;
  return bounds;
}

size_t ChainStore::worker_threads() const {
  return options_.replay_threads != 0 ? options_.replay_threads : types::processor_count();
}

std::expected<bool, StorageError> ChainStore::apply_trusted(Chain& chain, detail::FileWindow& file,
                                                            const codec::Boundaries& bounds, const Layout& layout,
                                                            const consensus::Progress& progress) const {
  const ChainMeta& meta = *layout.meta;
  auto archive = attach_archive(chain, layout);
  auto record = [&](size_t i) -> std::expected<consensus::Block, StorageError> {
    auto bytes = file.at(bounds.starts[i], bounds.ends[i] - bounds.starts[i]);
    if (!bytes) return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), layout.file.string()));
    return codec::decode_record(*bytes, layout.format, i);
  };
  size_t trusted = 0;
  while (trusted < bounds.ends.size() && bounds.ends[trusted] <= meta.validated_bytes) ++trusted;
  uint64_t kept_end = 0;
  size_t i = 0;
  // Blocks this deep leave memory as soon as they are applied and no undo record will
  // reach them: the chain keeps only their headers, and their bodies stay in the run.
  const size_t held = std::max<size_t>(consensus::kBodyWindow, consensus::kMaxUndoRecords);
  const size_t archived = archive && trusted > held ? trusted - held : 0;
  ledger::utxo::UtxoSet::SumChange sum_change;
  // The trusted path checks no proof, but a flipped bit in a body must not load: each
  // body has to hash to its header's root and each header link to the one before.
  {
    // A few readers keep the applier busy: decoding is a small part of a block's cost.
    detail::TrustedRuns runs({env(), layout.file, layout.format, bounds, trusted},
                             std::min<size_t>(worker_threads(), detail::kTrustedReaders));
    while (auto run = runs.next()) {
      for (size_t k = 0; k < run->blocks.size(); ++k, ++i) {
        auto& block = run->blocks[k];
        if (!block || block->header.prev_hash != chain.tip_hash()) return false;
        if (archive) archive->push(bounds.starts[i], bounds.ends[i] - bounds.starts[i], run->hashes[k]);
        auto r = i < archived ? chain.apply_trusted_archived(*block, run->hashes[k])
                              : chain.apply_trusted_block(std::move(*block), run->hashes[k]);
        if (!r) return consensus_error(r.error());
        kept_end = bounds.ends[i];
        if (chain.block_count() % files::kProgressEvery == 0 && !progress(chain.block_count(), meta.block_count)) {
          return std::unexpected(StorageError::cancelled());
        }
      }
      sum_change.sum += run->sum_change.sum;
      sum_change.malformed += run->sum_change.malformed;
      runs.recycle(std::move(*run));
    }
  }
  chain.end_trusted_run(static_cast<unsigned>(worker_threads()), sum_change);
  // The readers' allocations went through their own heaps; what the applier freed of
  // them goes back to the system instead of staying resident.
  ::malloc_trim(0);
  // The tail was appended by this installation's own save, which had applied those
  // blocks, and the record was not replaced yet. Verify it fully, but judge the one rule
  // that depends on the clock as when the blocks were applied: a block that was valid
  // then is never deleted because the clock now reads earlier.
  const uint64_t now_s = now();
  for (; i < bounds.ends.size(); ++i) {
    auto block = record(i);
    if (!block) break;
    const uint64_t at = std::max(now_s, block->header.timestamp_unix);
    const types::Hash256 hash = block->hash();
    if (!chain.apply_block_inner(std::move(*block), at, std::nullopt)) break;
    if (archive) archive->push(bounds.starts[i], bounds.ends[i] - bounds.starts[i], hash);
    kept_end = bounds.ends[i];
  }
  if (kept_end < file.size()) {
    if (auto r = env().truncate_and_sync(layout.file, kept_end); !r) return io_error(r.error(), layout.file.string());
    info(msg::trimmed_tail(file.size() - kept_end));
  }
  return true;
}

std::shared_ptr<ChainFileArchive> ChainStore::attach_archive(Chain& chain, const Layout& layout) const {
  if (chain.base_height() != 0) return nullptr;
  auto archive = std::make_shared<ChainFileArchive>(env(), layout.file, layout.format);
  chain.attach_archive(archive);
  return archive;
}

namespace {

// The blocks handed to the verifier at a time: bounded, so the replay holds a window of
// the file, not the file; large, because the verifier's pipeline starts afresh with
// each window.
constexpr size_t kReplayBlocks = 16'384;
constexpr uint64_t kReplayBytes = uint64_t{64} << 20;

}  // namespace

std::expected<void, StorageError> ChainStore::replay(Chain& chain, const Layout& layout,
                                                     const consensus::Progress& progress) const {
  // First every record is framed and decoded, so a file that does not read fails as a
  // whole before any block is applied; the whole file is indexed then too: a block
  // leaves memory only once the chain holds it, and a failed replay fails the load.
  auto archive = attach_archive(chain, layout);
  uint64_t total = 0;
  {
    detail::FrameStream frames(env(), layout.file, layout.format);
    while (auto frame = frames.next()) {
      auto block = codec::decode_payload(frame->payload, layout.format);
      if (!block) return std::unexpected(frames.corrupt(*frame, block.error()).error);
      if (archive) archive->push(frame->start, frame->end - frame->start, block->hash());
      ++total;
    }
    if (frames.failure()) return std::unexpected(frames.failure()->error);
  }
  if (!progress(0, total)) return std::unexpected(StorageError::cancelled());
  // Then the records again, a window at a time, into one replay reported against the
  // whole count.
  const consensus::ReplayRun whole{chain.block_count(), chain.block_count() + total};
  detail::FrameStream frames(env(), layout.file, layout.format);
  const size_t threads = worker_threads();
  std::vector<consensus::Block> window;
  uint64_t window_bytes = 0;
  auto flush = [&]() -> std::expected<bool, StorageError> {
    if (window.empty()) return true;
    auto done = chain.replay_foreign_blocks(std::move(window), now(), progress, threads, whole);
    window.clear();
    window_bytes = 0;
    if (!done) return consensus_error(done.error());
    return *done;
  };
  for (uint64_t read = 0; read < total; ++read) {
    auto frame = frames.next();
    if (!frame) {
      // Shorter than a moment ago: what was read is replayed, and the end checks judge it.
      if (frames.failure()) return std::unexpected(frames.failure()->error);
      break;
    }
    auto block = codec::decode_payload(frame->payload, layout.format);
    if (!block) return std::unexpected(frames.corrupt(*frame, block.error()).error);
    window_bytes += frame->end - frame->start;
    window.push_back(std::move(*block));
    if (window.size() == kReplayBlocks || window_bytes >= kReplayBytes) {
      auto r = flush();
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(StorageError::cancelled());
    }
  }
  auto r = flush();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(StorageError::cancelled());
  return {};
}

std::expected<void, StorageError> ChainStore::check_tip_state(const Chain& chain) const {
  if (!chain.blocks().empty()) {
    const auto& tip = chain.blocks().back().header;
    const auto& ledger = chain.ledger();
    if (tip.utxo_root != ledger.utxo_root().bytes) {
      return std::unexpected(StorageError::invalid(msg::tip_state_mismatch(msg::kUtxoRootMismatch)));
    }
    if (tip.kernel_sum != ledger.kernel_acc.kernel_sum) {
      return std::unexpected(StorageError::invalid(msg::tip_state_mismatch(msg::kKernelSumMismatch)));
    }
  }
  if (auto r = chain.verify_supply(); !r) return consensus_error(r.error());
  return {};
}

std::expected<void, StorageError> ChainStore::migrate_legacy_record(const std::filesystem::path& dir,
                                                                    types::NetworkId network, const ChainMeta& meta,
                                                                    const PrunedCheck& pruned,
                                                                    const Chain& chain) const {
  // Nothing vouches for an unfingerprinted horizon but the replay on top of it: the
  // tip's UTXO root and kernel sum, checked before, commit to the state it started
  // from. Without a replayed block, or when the record does not describe the replayed
  // chain, there is nothing to carry the old trust over to.
  const bool described = !chain.blocks().empty() && chain.block_count() == meta.block_count &&
                         chain.tip_hash().to_string() == meta.validated_tip;
  if (!described || !legacy_pruned_migration_candidate(dir, network)) {
    return std::unexpected(StorageError::refused(std::string(msg::kPrunedRecordFailed)));
  }
  ChainMeta migrated = meta;
  migrated.validated_horizon_fingerprint = horizon_fingerprint(pruned.horizon);
  migrated.horizon_work = consensus::to_decimal(chain.horizon_work());
  if (auto r = write_meta(env(), dir, migrated); !r) return std::unexpected(r.error());
  info(msg::kLegacyMigrated);
  return {};
}

std::expected<Chain, StorageError> ChainStore::load_or_new_with_progress(const std::filesystem::path& dir,
                                                                         types::NetworkId network,
                                                                         const consensus::Progress& report) const {
  // An empty callback is allowed; calling it would throw.
  const consensus::Progress progress = report ? report : [](uint64_t, uint64_t) { return true; };
  auto chain = new_chain(network);
  if (!chain) return chain;
  auto layout = inspect(dir, network, *chain);
  if (!layout) return std::unexpected(layout.error());
  if (!layout->file_exists) {
    attach_archive(*chain, *layout);
    return chain;
  }
  const auto& meta = layout->meta;

  // A pruned directory starts from its horizon; its side files must be this
  // installation's, or an older layout that can be migrated.
  std::optional<PrunedCheck> pruned;
  if (meta) {
    auto started = start_from_horizon(dir, network, *meta, *chain);
    if (!started) return std::unexpected(started.error());
    pruned = std::move(*started);
  }
  const bool legacy = pruned && pruned->verdict == PrunedCheck::Verdict::Legacy;

  // A legacy record is this installation's, but its horizon was never fingerprinted:
  // everything after the horizon is verified again before the record is trusted.
  const bool own = meta && !legacy && is_own(*meta, read_install_id(env(), dir));
  // The file is read front to back through bounded buffers, never whole.
  bool applied = false;
  if (own) {
    auto size = env().stat(layout->file, true);
    if (!size) return io_error(size.error(), layout->file.string());
    detail::FileWindow file(env(), layout->file, size->size);
    auto trusted = trusted_prefix(file, *layout, *chain);
    if (trusted) {
      const Chain start = *chain;
      auto r = apply_trusted(*chain, file, *trusted, *layout, progress);
      if (!r) return std::unexpected(r.error());
      applied = *r;
      if (!applied) *chain = start;
    }
  }
  if (!applied) {
    if (auto r = replay(*chain, *layout, progress); !r) return std::unexpected(r.error());
  }
  if (auto r = check_tip_state(*chain); !r) return std::unexpected(r.error());
  if (legacy) {
    if (auto r = migrate_legacy_record(dir, network, *meta, *pruned, *chain); !r) return std::unexpected(r.error());
  }
  // A file cut at a record boundary loads cleanly to fewer blocks: say so.
  if (meta && chain->block_count() < meta->block_count) {
    warn(msg::fewer_blocks_than_recorded(meta->block_count, codec::chain_file_name(layout->format),
                                         chain->block_count()));
  }
  return chain;
}

std::expected<Chain, StorageError> ChainStore::chain_from_horizon(types::NetworkId network,
                                                                 const PrunedCheck& check) const {
  // check_pruned has matched the record's horizon work against these headers, whose
  // work the chain counts itself.
  auto chain = Chain::from_horizon(network, pins_for(network), check.headers, check.horizon);
  if (!chain) return consensus_error(chain.error());
  set_assume_valid(*chain);
  return std::move(*chain);
}

std::expected<Chain, StorageError> ChainStore::import_checkpoint_snapshot(const std::filesystem::path& dir,
                                                                         const std::filesystem::path& file,
                                                                         types::NetworkId network) const {
  const CheckpointRule rule = options_.checkpoint_rule ? *options_.checkpoint_rule : CheckpointRule::compiled();
  auto read = read_checkpoint_file(env(), dir, file, network, rule, *options_.environment);
  if (!read) return std::unexpected(read.error());
  auto state = checkpoint_state(read->snapshot);
  if (!state) return std::unexpected(state.error());
  // Built before anything is written: a snapshot the chain refuses (a header against
  // another pin, say) leaves the directory fresh.
  auto chain = Chain::from_horizon(network, pins_for(network), read->snapshot.headers, std::move(*state));
  if (!chain) return std::unexpected(StorageError::invalid(chain.error(), msg::kCheckpointMismatch));
  set_assume_valid(*chain);

  // From here on the marker is on disk before any other file, and goes only after the
  // record: a crash anywhere between leaves a directory that every load refuses.
  if (auto r = env().create_directories(dir); !r) return io_error(r.error(), dir.string());
  const auto marker = dir / files::kImportMarker;
  {
    auto out = env().open_writable(marker, OpenMode::Exclusive);
    if (!out) return io_error(out.error(), marker.string());
    if (auto r = (*out)->close(); !r) return io_error(r.error(), marker.string());
  }
  if (auto r = env().sync_dir(dir); !r) return io_error(r.error(), dir.string());
  const auto kept = dir / files::kCheckpointV3;
  if (auto r = atomic_replace(env(), kept, read->bytes, Durability::Synced); !r) {
    return io_error(r.error(), kept.string());
  }
  if (auto r = save(dir, *chain); !r) return std::unexpected(r.error());
  if (auto r = env().remove(marker); !r) return io_error(r.error(), marker.string());
  if (auto r = env().sync_dir(dir); !r) return io_error(r.error(), dir.string());
  return load_or_new(dir, network);
}

std::expected<ChainMeta, StorageError> ChainStore::write_pruned_side_files(const std::filesystem::path& dir,
                                                                        const PrunedFiles& side_files) const {
  // Both temporaries are complete and synced before either rename, so a crash leaves
  // both old files or both new ones far more often than one of each; the record written
  // after them tells which pair it validated.
  const auto horizon_path = dir / files::kUtxoHorizon;
  const auto headers_path = dir / files::kHeaders;
  // The folder is synced with the record, which is written after these.
  const ReplaceOptions side{.durability = Durability::FileSynced};
  for (const auto& [path, text] :
       {std::pair{horizon_path, &side_files.horizon}, std::pair{headers_path, &side_files.headers}}) {
    auto staged = stage_replacement(env(), path, [&](WritableFile& out) { return out.append(types::as_bytes(*text)); }, side);
    if (!staged) return io_error(staged.error().error, temp_sibling(path).string());
  }
  // A failed rename leaves its temporary for the next save to write over.
  const ReplaceOptions keep{.durability = Durability::FileSynced, .keep_temp_on_failure = true};
  for (const auto& path : {horizon_path, headers_path}) {
    if (auto r = commit_replacement(env(), path, keep); !r) return io_error(r.error().error, path.string());
  }
  return side_files.meta;
}

std::expected<void, StorageError> ChainStore::prepare_save(const std::filesystem::path& dir) const {
  if (auto r = env().create_directories(dir); !r) return io_error(r.error(), dir.string());
  if (auto id = ensure_install_id(env(), dir); !id) return std::unexpected(id.error());
  return {};
}

std::optional<SavedChain> ChainStore::saved_chain(const std::filesystem::path& dir) const {
  auto meta = read_meta(dir);
  if (!meta || !is_own(*meta, read_install_id(env(), dir))) return std::nullopt;
  auto info = env().stat(dir / codec::chain_file_name(codec::detect(env(), dir)), false);
  if (!info || info->kind != FileInfo::Kind::Regular || info->size != meta->validated_bytes) return std::nullopt;
  return SavedChain{meta->first_height, meta->block_count, meta->validated_tip};
}

std::expected<void, StorageError> ChainStore::save(const std::filesystem::path& dir, const Chain& chain) const {
  return save(dir, image_view(chain));
}

std::expected<void, StorageError> ChainStore::save(const std::filesystem::path& dir, const ChainImage& image) const {
  if (auto r = env().create_directories(dir); !r) return io_error(r.error(), dir.string());
  auto install_id = ensure_install_id(env(), dir);
  if (!install_id) return std::unexpected(install_id.error());

  const codec::Format format = codec::detect(env(), dir);
  const auto file = dir / codec::chain_file_name(format);
  const auto meta = read_meta(dir);
  auto file_info = env().stat(file, false);
  if (!file_info) return io_error(file_info.error(), file.string());

  const uint64_t base = image.base_height;
  const uint64_t count = image.block_count;
  uint64_t length = 0;
  // The chain's own archive, when it is this very file: it learns where each record went.
  auto* archive = dynamic_cast<ChainFileArchive*>(image.archive.get());
  if (archive && (archive->file() != file || archive->format() != format)) archive = nullptr;
  uint64_t kept_records = base;  // the index entries that stay as they are
  std::vector<ChainFileArchive::Record> written;

  // Each block of the image from `from` in height order: those only the archive holds
  // read back a page at a time, the rest from the image.
  const uint64_t held_from = image.first + image.archived.size();
  auto each_block = [&](uint64_t from, auto&& write) -> std::expected<void, StorageError> {
    for (uint64_t h = from; h < count;) {
      if (h < held_from) {
        const uint64_t n = std::min<uint64_t>(consensus::kPageSize, held_from - h);
        consensus::StoredRange range;
        range.start = h;
        range.archive = image.archive;
        const auto first = image.archived.begin() + static_cast<std::ptrdiff_t>(h - image.first);
        range.archived.assign(first, first + static_cast<std::ptrdiff_t>(n));
        auto page = range.read();
        if (!page) return consensus_error(page.error());
        for (const auto& block : *page) {
          if (auto r = write(block); !r) return r;
        }
        h += n;
      } else {
        if (auto r = write(*image.blocks[h - held_from]); !r) return r;
        ++h;
      }
    }
    return {};
  };
  auto write_record = [&](const consensus::Block& block, auto&& append) -> std::expected<void, StorageError> {
    auto record = codec::encode_block(block, format);
    if (!record) return std::unexpected(record.error());
    if (auto r = append(*record); !r) return r;
    written.push_back({length, record->size(), block.hash()});
    length += record->size();
    return {};
  };

  // Appending is right only when the file holds exactly the recorded history and that
  // history is a prefix of this chain's stored blocks.
  const bool can_append = [&] {
    if (!meta || meta->validated_by != *install_id || meta->network != image.network) return false;
    if (meta->first_height != base || meta->block_count < base || meta->block_count > count) return false;
    if (file_info->kind != FileInfo::Kind::Regular || file_info->size != meta->validated_bytes) return false;
    if (meta->block_count == base) return meta->validated_bytes == 0 && image.first == base;
    auto hash = image.hash_at(meta->block_count - 1);
    return hash && hash->to_string() == meta->validated_tip;
  }();

  if (can_append) {
    length = meta->validated_bytes;
    if (meta->block_count < count) {
      auto out = env().open_writable(file, OpenMode::Append);
      if (!out) return io_error(out.error(), file.string());
      auto appended = each_block(meta->block_count, [&](const consensus::Block& block) {
        return write_record(block, [&](types::ByteSpan record) -> std::expected<void, StorageError> {
          if (auto r = (*out)->append(record); !r) return io_error(r.error(), file.string());
          return {};
        });
      });
      if (!appended) return appended;
      if (auto r = (*out)->sync(); !r) return io_error(r.error(), file.string());
      if (auto r = (*out)->close(); !r) return io_error(r.error(), file.string());
    }
    // The index follows the file: what the record validated, then what was appended.
    if (archive && (archive->records() < meta->block_count || archive->end_of(meta->block_count) != meta->validated_bytes)) {
      archive = nullptr;
    }
    kept_records = meta->block_count;
  } else if (image.first != base) {
    return std::unexpected(StorageError::refused(msg::save_image_stale(dir / files::kChainMeta)));
  } else {
    std::optional<StorageError> refused;
    auto written_file = atomic_replace(env(), file, [&](WritableFile& out) -> IoResult<void> {
      std::optional<std::error_code> failed;
      auto all = each_block(base, [&](const consensus::Block& block) {
        return write_record(block, [&](types::ByteSpan record) -> std::expected<void, StorageError> {
          if (auto r = out.append(record); !r) {
            failed = r.error();
            return std::unexpected(StorageError::io(r.error()));
          }
          return {};
        });
      });
      if (failed) return std::unexpected(*failed);
      if (!all) {
        refused = all.error();
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      }
      return {};
    });
    if (refused) return std::unexpected(std::move(*refused));
    if (!written_file) {
      const auto& e = written_file.error();
      const auto& named = in_temporary(e.step) ? temp_sibling(file) : e.step == ReplaceStep::Rename ? file : dir;
      return io_error(e.error, named.string());
    }
  }
  // Only now that the records are synced may the chain drop their bodies.
  if (archive && base == 0) archive->replace_from(kept_records, std::move(written));

  ChainMeta record;
  if (base != 0) {
    if (!image.pruned) types::fatal("an image of a pruned chain carries its side files");
    auto side = write_pruned_side_files(dir, *image.pruned);
    if (!side) return std::unexpected(side.error());
    record = *side;
  }
  record.network = image.network;
  record.genesis_hash = image.genesis_hash.to_string();
  record.block_count = count;
  record.validated_by = *install_id;
  record.validated_tip = image.tip_hash.to_string();  // the genesis hash while empty
  record.validated_bytes = length;
  record.first_height = base;
  record.pruned = base != 0;
  return write_meta(env(), dir, record);
}

}  // namespace quintaros::storage
