// export-checkpoint-snapshot, import-checkpoint-snapshot, migrate-storage and
// recover-stalled-fork (declared in snapshot_commands.h).
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "quintarosd/chain_commands.h"
#include "quintarosd/snapshot_commands.h"
#include "storage/checkpoint.h"
#include "storage/codec.h"
#include "storage/data_dir.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "storage/install_id.h"
#include "storage/recovery.h"
#include "types/progress.h"

namespace quintaros::quintarosd_app {

namespace {

namespace fs = std::filesystem;
using storage::Env;
using storage::OpenMode;
namespace codec = storage::codec;

// Runs four storage commands, each of which does its work through the storage layer, prints
// aligned status lines and returns either nothing or one error to show the user. Export loads a
// chain, reduces it to a checkpoint snapshot and moves it into place from a private temporary.
// Import goes the other way and reports where syncing resumes. Migration rewrites the JSON-lines
// block file as binary, reads the result back and compares it before the swap, then updates the
// validation record. Recovery hands over to the recovery module and prints its report.
types::Error io(std::error_code ec, std::string_view context = {}) { return types::Error(storage::StorageError::io(ec, context).message); }
// Only the message text crosses over, so callers of these commands cannot branch on the kind of
// storage failure.
types::Error from_storage(const storage::StorageError& e) { return types::Error(e.message); }

// Turns the writer's create-or-truncate of one temporary into an exclusive creation, so
// that a file already at that name is never truncated or moved over the target.
class ExclusiveTemp final : public storage::EnvWrapper {
 public:
  ExclusiveTemp(Env& target, fs::path tmp) : EnvWrapper(target), tmp_(std::move(tmp)) {}
  storage::IoResult<std::unique_ptr<storage::WritableFile>> open_writable(const fs::path& p, OpenMode mode) override {
    // Other paths and other modes go through unchanged; only a truncating open of this one
    // temporary is made exclusive.
    if (p != tmp_ || mode != OpenMode::Truncate) return EnvWrapper::open_writable(p, mode);
    auto file = EnvWrapper::open_writable(p, OpenMode::Exclusive);
    // Set only after a successful open. If another process took the name first, the exclusive open
    // fails, this stays false, and the caller leaves that file alone.
    if (file) created_ = true;
    return file;
  }
  // Whether the temporary was created here (and so is ours to remove).
  bool created() const { return created_; }

 private:
  fs::path tmp_;
  bool created_ = false;
};

// ".<name>.<pid>-<n>.tmp" beside the target.
fs::path temp_name(const fs::path& out) {
  // The process id separates concurrent processes and the counter separates calls within one. For
  // /d/snap.bin under pid 4321 the first call gives /d/.snap.bin.4321-0.tmp and the second
  // /d/.snap.bin.4321-1.tmp. Staying in the target's folder keeps the later move on one
  // filesystem.
  static std::atomic<uint64_t> counter{0};
  return out.parent_path() / fmt::format(".{}.{}-{}.tmp", out.filename().string(), ::getpid(), counter.fetch_add(1));
}

// Divides by 1024 * 1024 and keeps one decimal, so 1572864 bytes is shown as 1.5.
std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

}  // namespace

// Builds the snapshot in memory first and touches the output folder only once that has succeeded,
// so a chain that cannot be loaded or reduced to a checkpoint leaves nothing behind there.
std::expected<void, types::Error> export_checkpoint_command(const fs::path& data_dir, types::NetworkId network, const fs::path& out,
                                                     const storage::StoreOptions& options) {
  Env& env = *options.env;
  fmt::print("exporting...... {}\n", out.string());
  std::fflush(stdout);
  // A failed stat refuses as well: when it cannot be established that the name is free, the export
  // stops before the chain is loaded.
  if (auto info = env.stat(out, false); !info || info->exists()) {
    return std::unexpected(types::Error(fmt::format("refusing to overwrite {}", out.string())));
  }
  const storage::ChainStore store(options);
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(from_storage(chain.error()));
  // A rule supplied in the options takes precedence over the compiled one.
  const storage::CheckpointRule rule = options.checkpoint_rule ? *options.checkpoint_rule : storage::CheckpointRule::compiled();
  auto snapshot = storage::checkpoint_snapshot_from_chain(*chain, rule);
  if (!snapshot) return std::unexpected(from_storage(snapshot.error()));
  if (!out.parent_path().empty()) {
    // Needed before the search for a temporary name, since the temporary lives in this folder. A
    // bare file name has an empty parent and skips the step.
    if (auto r = env.create_directories(out.parent_path()); !r) return std::unexpected(io(r.error(), out.parent_path().string()));
  }
  // A fresh name: an unrelated file that happens to hold one is skipped, never touched.
  fs::path tmp;
  // Each attempt draws a new counter value, so a taken name is not tried again. The loop ends at
  // the first free name or after 1000 attempts.
  for (int attempt = 0; attempt < 1000 && tmp.empty(); ++attempt) {
    auto candidate = temp_name(out);
    // A stat error counts as a taken name, because only a confirmed absence makes the candidate
    // usable.
    if (auto info = env.stat(candidate, false); info && !info->exists()) tmp = std::move(candidate);
  }
  if (tmp.empty()) return std::unexpected(types::Error(fmt::format("could not find a free temporary name beside {}", out.string())));
  // The stat above only shows that the name was free at that moment. The wrapper closes the gap up
  // to the open, where a file that has appeared since makes the export fail instead of being
  // truncated.
  ExclusiveTemp exclusive(env, tmp);
  if (auto r = storage::export_checkpoint_snapshot(exclusive, tmp, *snapshot, out); !r) {
    // The removal result is dropped on purpose, so the export error is the one the user sees.
    if (exclusive.created()) (void)env.remove(tmp);
    return std::unexpected(from_storage(r.error()));
  }
  // Syncing the folder makes the new directory entry durable; syncing a file's contents alone does
  // not cover its name.
  if (auto r = env.sync_dir(out.parent_path()); !r) return std::unexpected(io(r.error()));
  fmt::print("checkpoint..... {}\n", snapshot->checkpoint_height);
  fmt::print("headers........ {}\n", snapshot->headers.size());
  fmt::print("utxos.......... {}\n", snapshot->utxos.size());
  fmt::print("recent_bodies.. {}\n", snapshot->recent.size());
  fmt::print("network........ {}\n", types::debug_string(snapshot->network));
  fmt::print("verify......... anchored to compiled checkpoint\n");
  return {};
}

// The store does the checking and the writing; this command then derives the next height to sync
// from the chain it returns and prints the status.
std::expected<void, types::Error> import_checkpoint_command(const fs::path& data_dir, types::NetworkId network, const fs::path& from,
                                                     const storage::StoreOptions& options) {
  fmt::print("importing...... {}\n", from.string());
  fmt::print("verify......... compiled checkpoint + authenticated state\n");
  std::fflush(stdout);
  const storage::ChainStore store(options);
  auto chain = store.import_checkpoint_snapshot(data_dir, from, network);
  if (!chain) return std::unexpected(from_storage(chain.error()));
  // Starting value for a chain that holds neither headers nor blocks; otherwise one of the
  // branches below replaces it.
  uint64_t next = chain->base_height();
  if (!chain->headers().empty()) {
    next = chain->headers().back().height;
    // Headers are consulted before blocks. A last header at height 1200 gives 1201, while the
    // largest 64-bit height stays as it is instead of wrapping to 0.
    next = next == UINT64_MAX ? next : next + 1;
  } else if (!chain->blocks().empty()) {
    next = chain->blocks().back().header.height;
    next = next == UINT64_MAX ? next : next + 1;
  }
  fmt::print("next_sync...... height {}\n", next);
  print_status(store.env(), *chain, data_dir, network);
  return {};
}

// Works in a fixed order: refuse unsuitable folders, read the source, decide how much of it was
// validated, write a binary temporary, read it back and compare, swap, move the source aside, and
// finally rewrite the record. Up to the swap the source is only read, so an earlier failure leaves
// the old chain file in place.
std::expected<void, types::Error> migrate_storage_command(const fs::path& data_dir, const storage::StoreOptions& options) {
  Env& env = *options.env;
  const storage::ChainStore store(options);
  fmt::print("datadir........ {}\n", storage::display_path(data_dir));
  fmt::print("note........... stop `quintarosd run` first\n");
  std::fflush(stdout);
  // Comes before any chain data is read or written, so a half-finished recovery is never
  // converted.
  if (auto r = store.refuse_if_interrupted_recovery(data_dir); !r) return std::unexpected(from_storage(r.error()));
  if (codec::detect(env, data_dir) == codec::Format::Binary) return std::unexpected(types::Error("this datadir is already binary"));
  const auto source = data_dir / storage::files::kBlocksJsonl;
  auto info = env.stat(source, true);
  if (!info || !info->exists()) {
    return std::unexpected(types::Error(fmt::format("no {} in {}", storage::files::kBlocksJsonl, storage::display_path(data_dir))));
  }
  const uint64_t before = info->size;
  auto bytes = env.read_file(source);
  if (!bytes) return std::unexpected(io(bytes.error(), storage::display_path(source)));
  // A record of this installation vouches only for its validated prefix; whatever lies
  // beyond was never verified. Those blocks are converted too, but left outside the
  // validated length, so the next load verifies them and trims them at the first one it
  // refuses, exactly as it would have done with the JSON-lines file; a torn record there
  // is dropped, as that load would have done.
  auto meta = store.read_meta(data_dir);
  const auto install_id = storage::read_install_id(env, data_dir);
  // All conditions must hold: a readable record, a non-empty validator id, a readable installation
  // id, and equality of the two. Otherwise the record's length is not used to accept a partly
  // readable file.
  const bool own = meta && !meta->validated_by.empty() && install_id && meta->validated_by == *install_id;
  std::vector<consensus::Block> blocks;
  std::optional<size_t> validated_count;  // set when the record vouches for a whole-record prefix
  if (own && meta->validated_bytes <= bytes->size()) {
    auto scan = codec::scan_records(*bytes, codec::Format::Json);
    // Counts the records that end at or before the validated length. With record ends at 100, 250
    // and 400 and a validated length of 250, the count is 2.
    size_t count = 0;
    while (count < scan.ends.size() && scan.ends[count] <= meta->validated_bytes) ++count;
    // The length must fall exactly on a record boundary. With ends at 100, 250 and 400, a length
    // of 300 also counts 2 records, but 250 differs from 300, so the prefix is not accepted and
    // the strict read below is used. A length of 0 matches a count of 0.
    if ((count == 0 ? 0 : scan.ends[count - 1]) == meta->validated_bytes) {
      validated_count = count;
      blocks = std::move(scan.records);
    }
  }
  if (!validated_count) {
    // Without a vouched prefix the whole file must parse; an unreadable record ends the command
    // here, before the temporary exists.
    auto all = codec::read_blocks(*bytes, codec::Format::Json);
    if (!all) return std::unexpected(from_storage(all.error()));
    blocks = std::move(*all);
  }
  if (blocks.empty()) return std::unexpected(types::Error("the chain file is empty \u2014 nothing to convert"));

  const auto tmp = data_dir / "blocks.bin.tmp";
  const std::string tmp_shown = storage::display_path(tmp);
  // The partial file would only take space the node needs, so every failure removes it.
  auto discard = [&](types::Error e) -> std::expected<void, types::Error> {
    (void)env.remove(tmp);
    return std::unexpected(std::move(e));
  };
  // Length in binary bytes of the vouched records. The JSON length cannot be carried over, because
  // the same block takes a different number of bytes in each format.
  uint64_t validated_length = 0;
  const auto target = data_dir / storage::files::kBlocksBin;
  // The record will vouch for this file by its length, so its bytes are synced before it
  // is checked and put in place; the folder is synced once the source has moved too.
  // `discard` removes the temporary on every failure.
  const storage::ReplaceOptions staged{
      .durability = storage::Durability::FileSynced, .temp = tmp, .keep_temp_on_failure = true};
  // The writer callback can return only an error code, so the full encoding error is kept here. It
  // is checked before the staging result, which would otherwise show just a generic invalid
  // argument.
  std::optional<types::Error> refused;
  types::ProgressMeter meter(*options.clock, "converting", "blocks");
  auto written = storage::stage_replacement(env, target, [&](storage::WritableFile& out) -> storage::IoResult<void> {
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto record = codec::encode_block(blocks[i], codec::Format::Binary);
      if (!record) {
        refused = from_storage(record.error());
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      }
      if (auto r = out.append(*record); !r) return r;
      // Adds up the leading vouched records only. With a count of 2 and binary records of 80, 90
      // and 70 bytes, the total ends at 170.
      if (validated_count && i < *validated_count) validated_length += record->size();
      if (auto line = meter.update(i + 1, blocks.size())) {
        fmt::print("{}\n", *line);
        std::fflush(stdout);
      }
    }
    return {};
  }, staged);
  if (refused) return discard(std::move(*refused));
  if (!written) return discard(io(written.error().error, tmp_shown));
  // Decodes the temporary through the file layer and not from the buffers just written, so the
  // comparison covers what a later load would read.
  auto converted = codec::read_blocks(env, tmp, codec::Format::Binary);
  if (!converted) return discard(from_storage(converted.error()));
  // Equal counts are also what makes indexing both lists with the same i valid in the loop below.
  if (converted->size() != blocks.size()) {
    return discard(types::Error(fmt::format("converted file has {} blocks, source had {} \u2014 not swapping",
                                     converted->size(), blocks.size())));
  }
  types::ProgressMeter checking(*options.clock, "comparing", "blocks");
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].hash() != (*converted)[i].hash()) {
      return discard(types::Error(fmt::format("block {} differs after conversion \u2014 not swapping", i)));
    }
    if (auto line = checking.update(i + 1, blocks.size())) {
      fmt::print("{}\n", *line);
      std::fflush(stdout);
    }
  }
  auto tmp_info = env.stat(tmp, true);
  if (!tmp_info) return discard(io(tmp_info.error(), tmp_shown));
  // Taken while the file still has its temporary name; both the record and the size report need it
  // after the swap.
  const uint64_t after = tmp_info->size;
  if (auto r = storage::commit_replacement(env, target, staged); !r) return discard(io(r.error().error, tmp_shown));
  // From here on the temporary has become the target, so failures return directly and no longer go
  // through the discard helper. The source is renamed, not deleted, which keeps the original data
  // available.
  if (auto r = env.rename(source, data_dir / "blocks.jsonl.pre-binary"); !r) {
    return std::unexpected(io(r.error(), storage::display_path(source)));
  }
  if (auto r = env.sync_dir(data_dir); !r) return std::unexpected(io(r.error(), storage::display_path(data_dir)));
  // With no readable record none is created. Only the length changes in an existing one; its
  // validator id is written back as it was read.
  if (meta) {
    // An own record that vouched for no whole-record prefix vouches for nothing now, so
    // the next load replays the file as it would have replayed the old one.
    meta->validated_bytes = validated_count ? validated_length : own ? 0 : after;
    if (auto r = storage::write_meta(env, data_dir, *meta); !r) return std::unexpected(from_storage(r.error()));
  }
  // Clamped because the sizes are unsigned: a binary file larger than its source reports 0 saved.
  // Going from 100 MB to 60 MB reports 40 MB and 40.0 %.
  const uint64_t saved = before > after ? before - after : 0;
  const double percent = before == 0 ? 0.0 : 100.0 * static_cast<double>(saved) / static_cast<double>(before);
  fmt::print("before......... {} MB\n", megabytes(before));
  fmt::print("after.......... {} MB\n", megabytes(after));
  fmt::print("saved.......... {} MB ({:.1f} %)\n", megabytes(saved), percent);
  fmt::print("verified....... every block hash matched before the swap\n");
  fmt::print("kept........... blocks.jsonl.pre-binary \u2014 delete when happy\n");
  return {};
}

// The recovery module makes the changes; what follows its success only prints the report. Its
// error already has the type returned here, so it passes through without conversion.
std::expected<void, types::Error> recover_stalled_fork_command(const fs::path& data_dir, types::NetworkId network,
                                                        const storage::StoreOptions& options) {
  auto report = storage::recovery::recover_stalled_fork({data_dir, network, true}, options);
  if (!report) return std::unexpected(report.error());
  const std::string dir = storage::display_path(data_dir);
  const std::string_view net = types::name(network);
  fmt::print("datadir........ {}\n", dir);
  fmt::print("network........ {}\n", net);
  fmt::print("format......... {}\n", codec::debug_name(report->format));
  // The old tip is optional in the report, so its line is left out when none was recorded.
  if (report->previous_tip) {
    fmt::print("previous_tip... {} (height {})\n", report->previous_tip->validated_tip, report->previous_tip->block_count);
  }
  fmt::print("backup......... {}\n", storage::display_path(report->backup));
  fmt::print("backed_up...... {}\n", fmt::join(report->moved, ", "));
  fmt::print("genesis........ {}\n", report->genesis);
  fmt::print("wallet......... untouched\n");
  fmt::print("status......... reset to a fresh genesis\n");
  fmt::print("next........... resync WITHOUT mining first \u2014 start the node,\n");
  fmt::print("                let it reach the network tip, then start mining:\n");
  fmt::print("                  quintarosd --datadir {} --network {} run --connect <peer>\n", dir, net);
  return {};
}

}  // namespace quintaros::quintarosd_app
