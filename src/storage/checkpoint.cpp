/*
 * Makes, writes, reads and checks snapshots of the ledger at a pinned height. Export replays an
 * archive chain up to that height, compares the result with the block header there, and writes the
 * encoded record followed by its digest through a temporary file. Import runs the other way: it
 * refuses unsuitable files and directories, checks the digest, decodes the record and then
 * authenticates it against the rule. Both ways share consistent() for the record's shape, while
 * state_of() rebuilds the UTXO set for authentication and for the caller's ledger state. The
 * authenticated flag joins the steps: replay or authentication sets it, and export refuses a
 * snapshot without it.
 */
#include "storage/checkpoint.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "consensus/difficulty.h"
#include "consensus/genesis.h"
#include "ledger/ledger_state.h"
#include "ledger/supply.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "storage/markers.h"
#include "types/binary.h"

namespace quintaros::storage {

namespace {

using consensus::Block;
using consensus::Chain;

std::unexpected<StorageError> refused(std::string m) { return std::unexpected(StorageError::refused(std::move(m))); }

std::string mismatch_message(std::string_view why) { return msg::checkpoint_mismatch(why); }

std::array<uint8_t, 32> sha256(types::ByteSpan data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A record sink over a WritableFile for the binary writer.
struct FileSink {
  // Held by reference, so the file must outlive the sink.
  WritableFile& file;
  types::IoResult write(types::ByteSpan bytes) {
    if (auto r = file.append(bytes); !r) return std::unexpected(types::IoError::from_errno(r.error().value()));
    return {};
  }
};

// The UTXO set a snapshot's records describe, at height h.
std::expected<ledger::LedgerState, std::string> state_of(const CheckpointSnapshot& s) {
  auto state = ledger::LedgerState::for_network(s.network);
  state.height = s.checkpoint_height;
  state.minted = s.minted;
  state.burned = s.burned;
  state.kernel_acc.kernel_sum = s.kernel_sum;
  // The leaf setting is fixed from the checkpoint height before the first insert, so all records
  // go in under the same one.
  state.utxos.set_leaf_v2(state.leaf_v3_at(s.checkpoint_height));
  const types::Bytes32* previous = nullptr;
  for (const auto& u : s.utxos) {
    const types::Bytes32& commit = u.output.commit.bytes;
    // The order is strict, so a repeated commitment fails here too: for 3, 5, 5 the second 5 is
    // not greater than the first. previous points into s.utxos, which the loop does not change.
    if (previous && !(*previous < commit)) return std::unexpected(std::string(msg::kUtxoOrder));
    previous = &commit;
    const bool coinbase = u.output.features == crypto::OutputFeature::Coinbase;
    // The ledger entry keeps only the output key, the height and the coinbase flag, so whole
    // outputs cannot be recovered from the state this builds.
    if (!state.utxos.insert(commit, ledger::UtxoEntry{u.output.output_pk, u.height, coinbase})) {
      return std::unexpected(std::string(msg::kUtxoRepeat));
    }
  }
  return state;
}

// Checks the shape that later code indexes by. With h = 540,000 it wants 540,001 headers and 500
// recent blocks; with h = 9, ten of each. The counts are tested before back() reads a last
// element. Only the last recent height is checked here; authenticate_snapshot checks the steps
// between blocks.
std::expected<void, std::string> consistent(const CheckpointSnapshot& s) {
  if (s.headers.size() != s.checkpoint_height + 1) return std::unexpected(std::string(msg::kHeadersShort));
  if (s.headers.back().hash != s.checkpoint_hash) return std::unexpected(std::string(msg::kLastHeader));
  const uint64_t want = std::min<uint64_t>(kCheckpointRecentBodies, s.checkpoint_height + 1);
  if (s.recent.size() != want) return std::unexpected(msg::recent_bodies(s.recent.size(), want));
  if (s.recent.back().header.height != s.checkpoint_height) {
    return std::unexpected(std::string(msg::kRecentEnd));
  }
  return {};
}

}  // namespace

CheckpointRule CheckpointRule::compiled() {
  return {types::NetworkId::Mainnet, kCheckpointHeight, consensus::compiled_pins(types::NetworkId::Mainnet)};
}

std::expected<CheckpointSnapshot, StorageError> checkpoint_snapshot_from_chain(const Chain& chain) {
  return checkpoint_snapshot_from_chain(chain, CheckpointRule::compiled());
}

// Replays blocks 0 to h through a fresh ledger and keeps the full outputs in a map alongside it.
// The ledger's UTXO root and kernel sum must then equal those in the header at h before a snapshot
// is filled in.
std::expected<CheckpointSnapshot, StorageError> checkpoint_snapshot_from_chain(const Chain& chain,
                                                                               const CheckpointRule& rule) {
  if (chain.network() != rule.network) return refused(std::string(msg::kSnapshotsMainnetOnly));
  if (chain.base_height() != 0) return refused(std::string(msg::kExportNeedsArchive));
  const uint64_t h = rule.height;
  // Heights start at 0, so reaching height h takes h + 1 blocks.
  if (chain.block_count() < h + 1) {
    return refused(msg::archive_too_short(chain.block_count(), h + 1));
  }
  const auto pinned = consensus::pinned_hash(rule.pins, h);
  // A height with no pin is refused in the same way as a differing hash.
  if (!pinned || chain.hash_at(h) != *pinned) {
    return refused(msg::archive_lacks_checkpoint(h));
  }

  // Replay the bookkeeping alone; the archive was verified when it was stored. Older
  // bodies come back from the chain's archive a page at a time.
  auto ledger = ledger::LedgerState::for_network(chain.network());
  // Kept beside the ledger because the snapshot needs each whole output. The map sorts by
  // commitment, which gives the ascending order that state_of demands.
  std::map<types::Bytes32, CheckpointUtxo> outputs;
  // First height whose body is kept: 540,001 - 500 = 539,501 for h = 540,000. For h = 9 the
  // minimum is 10 and the result 0, so the subtraction cannot go below zero.
  const uint64_t first = h + 1 - std::min<uint64_t>(kCheckpointRecentBodies, h + 1);
  std::vector<Block> recent;
  consensus::BlockHeader tip;
  for (uint64_t start = 0; start <= h;) {
    // The request is cut to h + 1 - start, so a longer chain does not push the replay past the
    // checkpoint.
    auto page = chain.read_blocks(start, std::min<uint64_t>(consensus::kPageSize, h + 1 - start));
    if (!page) return std::unexpected(StorageError::invalid(msg::replay_failed(start, page.error().to_string())));
    // start advances by the page's size, so an empty page would repeat this loop forever.
    if (page->empty()) return refused(msg::archive_too_short(start, h + 1));
    for (Block& b : *page) {
      const uint64_t height = b.header.height;
      if (auto r = ledger.apply_block_state_only(b.body, height, consensus::subsidy(height)); !r) {
        return std::unexpected(StorageError::invalid(msg::replay_failed(height, "ledger: " + r.error().to_string())));
      }
      // Spent outputs leave before new ones enter. In this map, a commitment that one block both
      // spends and creates therefore stays, with the new height.
      for (const auto& in : b.body.inputs) outputs.erase(in.commit.bytes);
      for (const auto& out : b.body.outputs) outputs[out.commit.bytes] = CheckpointUtxo{height, out};
      // The header is copied before the next line moves the block away; the block at h is also a
      // recent one, so the reverse order would read a moved-from block.
      if (height == h) tip = b.header;
      if (height >= first) recent.push_back(std::move(b));
    }
    start += page->size();
  }
  if (ledger.utxo_root().bytes != tip.utxo_root) {
    return std::unexpected(StorageError::invalid(msg::replay_failed(h, msg::kUtxoRootMismatch)));
  }
  if (ledger.kernel_acc.kernel_sum != tip.kernel_sum) {
    return std::unexpected(StorageError::invalid(msg::replay_failed(h, msg::kKernelSumMismatch)));
  }

  CheckpointSnapshot s;
  s.network = chain.network();
  s.checkpoint_height = h;
  s.checkpoint_hash = *pinned;
  // The chain may run past the checkpoint; only headers 0 to h are taken.
  s.headers.assign(chain.headers().begin(), chain.headers().begin() + static_cast<std::ptrdiff_t>(h + 1));
  s.recent = std::move(recent);
  s.utxos.reserve(outputs.size());
  for (auto& [commit, u] : outputs) s.utxos.push_back(std::move(u));
  s.minted = ledger.minted;
  s.burned = ledger.burned;
  s.kernel_sum = ledger.kernel_acc.kernel_sum;
  s.authenticated = true;
  return s;
}

// The flag, the version and the shape are checked before anything is encoded, and encoding
// finishes before the target is touched. A refusal or an oversized record thus leaves the disk as
// it was.
std::expected<void, StorageError> export_checkpoint_snapshot(Env& env, const std::filesystem::path& tmp,
                                                             const CheckpointSnapshot& snapshot,
                                                             const std::filesystem::path& target) {
  if (!snapshot.authenticated || snapshot.version != kCheckpointVersion) {
    return refused(std::string(msg::kExportUnauthenticated));
  }
  if (auto r = consistent(snapshot); !r) return std::unexpected(StorageError::invalid(msg::snapshot_inconsistent(r.error())));
  // The digest covers the record, so the record is encoded once, in memory.
  types::Bytes record;
  {
    types::BytesSink sink(record);
    // The write limit is the file limit less 32 bytes: 536,870,912 - 32 = 536,870,880. A record at
    // the limit still leaves room for its digest.
    if (auto r = types::write_binary_limited(sink, snapshot, kCheckpointWriteLimit); !r) {
      return std::unexpected(StorageError::too_large(msg::snapshot_too_large(r.error().to_string())));
    }
  }
  const auto digest = sha256(record);
  // The caller chose the temporary, removes it and syncs the folder.
  const ReplaceOptions options{.durability = Durability::FileSynced, .temp = tmp, .keep_temp_on_failure = true};
  // The callback can return only an error code, so a failed record write leaves its fuller message
  // here. It is looked at before the general result, which would hide it. From here on the name
  // also hides the refused() helper.
  std::optional<StorageError> refused;
  auto written = atomic_replace(env, target, [&](WritableFile& file) -> IoResult<void> {
    FileSink sink{file};
    if (auto r = sink.write(record); !r) {
      refused = StorageError{StorageError::Kind::Io, r.error().message, std::nullopt};
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // The digest goes last because the reader takes the final 32 bytes of the file as the digest
    // and everything before them as the record.
    return file.append(digest);
  }, options);
  if (refused) return std::unexpected(std::move(*refused));
  if (!written) {
    // The path reported is the one the failed step was working on, the temporary or the target.
    return std::unexpected(StorageError::io(written.error().error, (in_temporary(written.error().step) ? tmp : target).string()));
  }
  return {};
}

// Works from the rule inwards: the pin fixes the checkpoint hash, that hash fixes the last header,
// the headers link back to genesis, the recent blocks must match the headers, and the last block's
// header fixes the UTXO root and kernel sum. Later steps index by what earlier ones established,
// so the order matters.
std::expected<void, std::string> authenticate_snapshot(const CheckpointSnapshot& s, const CheckpointRule& rule) {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  if (s.version != kCheckpointVersion) return fail(msg::snapshot_version(s.version, kCheckpointVersion));
  if (s.network != rule.network) return fail(msg::snapshot_network(types::name(s.network)));
  if (s.checkpoint_height != rule.height) return fail(msg::snapshot_height(s.checkpoint_height, rule.height));
  const auto pinned = consensus::pinned_hash(rule.pins, rule.height);
  if (!pinned || s.checkpoint_hash != *pinned) return fail(msg::snapshot_hash(s.checkpoint_hash.to_string()));
  // Must come before the loops below: it ensures that there is a header for each height up to h
  // and that recent is not empty.
  if (auto r = consistent(s); !r) return fail(r.error());

  const auto genesis = consensus::genesis_hash(consensus::genesis_config(s.network));
  for (uint64_t i = 0; i < s.headers.size(); ++i) {
    const auto& hd = s.headers[i];
    if (hd.height != i) return fail(msg::header_height(i, hd.height));
    // Header 0 has no predecessor in the list, so it must name the network's genesis hash instead.
    const auto& prev = i == 0 ? genesis : s.headers[i - 1].hash;
    if (hd.prev_hash != prev) return fail(msg::header_link(i));
  }
  for (const auto& b : s.recent) {
    const uint64_t height = b.header.height;
    // The bound is tested first because height comes from the file and is used as an index into
    // headers.
    if (height > s.checkpoint_height || consensus::CompactHeader::of(b.header) != s.headers[height]) {
      return fail(msg::recent_header(height));
    }
    if (!b.body.is_canonical() || b.body.hash() != b.header.body_root) {
      return fail(msg::recent_body(height));
    }
  }
  // Steps of exactly one, together with the checked count and last height, make recent a solid
  // run: 500 blocks ending at 540,000 begin at 539,501. The lookup by height further down relies
  // on this.
  for (size_t i = 1; i < s.recent.size(); ++i) {
    if (s.recent[i].header.height != s.recent[i - 1].header.height + 1) return fail(std::string(msg::kRecentGap));
  }
  const auto& tip = s.recent.back().header;
  auto state = state_of(s);
  if (!state) return fail(state.error());
  if (state->utxo_root().bytes != tip.utxo_root) return fail(std::string(msg::kUtxoRootMismatch));
  if (s.kernel_sum != tip.kernel_sum) return fail(std::string(msg::kKernelSumMismatch));
  uint64_t minted = 0;
  // Both ends count, so the block at height 0 adds its subsidy too.
  for (uint64_t height = 0; height <= s.checkpoint_height; ++height) minted += consensus::subsidy(height);
  if (s.minted != minted) return fail(msg::snapshot_minted(s.minted, minted));
  // The burned total has no expected value of its own to compare with; it is tested here together
  // with the outputs, the kernel sum and the minted total.
  if (auto r = ledger::utxo::verify_supply_invariant(state->utxos, s.kernel_sum, s.minted, s.burned); !r) {
    return fail(fmt::format("{}", r.error()));
  }
  const uint64_t first = s.recent.front().header.height;
  for (const auto& u : s.utxos) {
    // Blocks below first are not carried in the snapshot, so older outputs have no body to be
    // looked up in.
    if (u.height < first) continue;
    if (u.height > s.checkpoint_height) return fail(msg::utxo_height(u.height));
    // With first = 539,501, an output at height 539,503 is sought in recent[2]. The test above
    // keeps the index inside the list, and the whole output must be equal, not just its
    // commitment.
    const auto& outs = s.recent[u.height - first].body.outputs;
    if (std::find(outs.begin(), outs.end(), u.output) == outs.end()) {
      return fail(msg::utxo_not_output(u.height));
    }
  }
  return {};
}

// Rebuilds the state without authenticating it; beyond the order and uniqueness of the records,
// the snapshot's values are taken as given.
std::expected<ledger::LedgerState, StorageError> checkpoint_state(const CheckpointSnapshot& snapshot) {
  auto state = state_of(snapshot);
  if (!state) return std::unexpected(StorageError::invalid(mismatch_message(state.error())));
  return std::move(*state);
}

std::expected<CheckpointSnapshot, StorageError> read_checkpoint_snapshot(Env& env, const std::filesystem::path& dir,
                                                                         const std::filesystem::path& file,
                                                                         types::NetworkId network,
                                                                         const CheckpointRule& rule,
                                                                         const types::Environment& environment) {
  auto read = read_checkpoint_file(env, dir, file, network, rule, environment);
  if (!read) return std::unexpected(read.error());
  return std::move(read->snapshot);
}

// The size and directory checks use stat alone, so an unsuitable file is turned away before its
// contents are loaded.
std::expected<CheckpointFile, StorageError> read_checkpoint_file(Env& env, const std::filesystem::path& dir,
                                                                 const std::filesystem::path& file,
                                                                 types::NetworkId network, const CheckpointRule& rule,
                                                                 const types::Environment& environment) {
  if (auto r = refuse_if_interrupted_recovery(env, dir); !r) return std::unexpected(r.error());
  auto info = env.stat(file, true);
  if (!info || info->kind != FileInfo::Kind::Regular) {
    return refused(msg::snapshot_not_file(file));
  }
  if (info->size == 0) return refused(std::string(msg::kSnapshotEmpty));
  if (info->size > kCheckpointFileLimit) {
    return std::unexpected(StorageError::too_large(
        msg::snapshot_file_size(info->size, kCheckpointFileLimit)));
  }
  for (std::string_view name : {files::kBlocksBin, files::kBlocksJsonl, files::kChainMeta, files::kUtxoHorizon,
                                files::kHeaders, files::kCheckpointV3, files::kCheckpointV2}) {
    auto present = env.stat(dir / name, false);
    // A stat that fails counts as a file being present, so the import goes ahead only when each
    // name is known to be absent.
    if (!present || present->exists()) {
      return refused(std::string(msg::kImportNeedsFresh));
    }
  }
  auto bytes = env.read_file(file);
  if (!bytes) return std::unexpected(StorageError::io(bytes.error(), file.string()));
  // A 100-byte file splits into a 68-byte record and a 32-byte digest. Under 32 bytes the record
  // is empty and the size test below stops the comparison from running.
  const size_t record_size = bytes->size() < 32 ? 0 : bytes->size() - 32;
  const types::ByteSpan record(bytes->data(), record_size);
  // The result is only remembered here. The environment and network refusals come first, so a
  // damaged file on another network is reported as a network refusal, not as corrupt.
  const bool digest_ok =
      bytes->size() >= 32 && std::equal(bytes->begin() + static_cast<std::ptrdiff_t>(record_size), bytes->end(),
                                        sha256(record).begin());
  if (environment.is_set(files::kNoAssumeValid)) {
    return refused(std::string(msg::kBootstrapDisabled));
  }
  if (network != rule.network) return refused(std::string(msg::kBootstrapMainnetOnly));

  auto mismatch = [](const std::string& why) { return std::unexpected(StorageError::invalid(mismatch_message(why))); };
  if (!digest_ok) return std::unexpected(StorageError::corrupt(std::string(msg::kSnapshotDigest)));
  types::MemoryStream stream(record);
  auto snapshot = types::from_binary_stream<CheckpointSnapshot>(stream, kCheckpointReadLimit);
  if (!snapshot) return mismatch(snapshot.error().to_string());
  if (auto r = authenticate_snapshot(*snapshot, rule); !r) return mismatch(r.error());
  // The flag is not among the record's described fields, so it has its default, false, until this
  // point.
  snapshot->authenticated = true;
  return CheckpointFile{std::move(*snapshot), std::move(*bytes)};
}

}  // namespace quintaros::storage
