/*
 * Replaces the chain in a data directory with a fresh genesis while keeping the old files in a
 * backup directory. recover_stalled_fork first checks the directory, its identity and its format
 * without changing anything, then has stage_genesis build and reload the new chain in a staging
 * directory inside it. swap_in_staged writes a journal, moves the old files to the backup, moves
 * the staged ones in, verifies the result and removes the journal last. While the journal exists,
 * refuse_if_interrupted_recovery rejects the directory, so a run that stops halfway is not taken
 * for a usable chain.
 */
#include "storage/recovery.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <system_error>

#include "storage/codec.h"
#include "storage/data_dir.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "storage/json_text.h"
#include "types/json_any.h"
#include "types/json_partial.h"
#include "types/json_string.h"
#include "types/utf8.h"

namespace quintaros::storage::recovery {

namespace {

namespace fs = std::filesystem;

// Goes through StorageError::io so that system errors read the same here as in the rest of the
// storage code.
std::string sys_text(std::error_code ec) { return StorageError::io(ec).message; }

types::Error io(std::error_code ec, std::string context) { return types::Error(sys_text(ec)).context(std::move(context)); }

types::Error storage(const StorageError& e) { return types::Error(e.message); }

std::string shown(const fs::path& p) { return display_path(p); }

// A failed inspection counts as "not regular", and so does a link, even one that points to a
// regular file.
bool is_regular_nofollow(Env& env, const fs::path& p) {
  auto info = env.stat(p, false);
  return info && info->kind == FileInfo::Kind::Regular;
}

// Copies a file's bytes to a new file, synced.
IoResult<void> copy_file(Env& env, const fs::path& from, const fs::path& to) {
  // The whole file is held in memory, so this suits small files such as the install-id it is used
  // for.
  auto bytes = env.read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  auto out = env.open_writable(to, OpenMode::Truncate);
  if (!out) return std::unexpected(out.error());
  if (auto r = (*out)->append(*bytes); !r) return r;
  if (auto r = (*out)->sync(); !r) return r;
  // The result of close is passed on too, because a write error can first show up there.
  return (*out)->close();
}

// The two members of chain-meta.json that decide whether a reset may go ahead; a partial read
// leaves the others alone, so metadata with further members still yields an identity.
struct Identity {
  std::string network;
  std::string genesis_hash;
};

constexpr auto describe(std::type_identity<Identity>) {
  return types::record<Identity>("Identity", types::field("network", &Identity::network),
                                 types::field("genesis_hash", &Identity::genesis_hash));
}

// Reads the metadata as generic JSON rather than through the store, so each missing or unknown
// member gets its own message. The network name is checked against the known names here; whether
// network and genesis are the requested ones is left to the caller.
std::expected<Identity, types::Error> read_meta_identity(Env& env, const fs::path& data_dir) {
  const auto meta_path = data_dir / files::kChainMeta;
  auto bytes = env.read_file(meta_path);
  if (!bytes) return std::unexpected(io(bytes.error(), fmt::format("reading {}", shown(meta_path))));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!types::is_valid_utf8(text)) {
    return std::unexpected(types::Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", shown(meta_path))));
  }
  auto value = types::JsonAny::read(text, kJsonNestingLimit);
  if (!value) return std::unexpected(types::Error(value.error().message).context(fmt::format("parsing {}", shown(meta_path))));
  const auto identity = types::read_partial<Identity>(*value);
  if (!identity.has(&Identity::network)) {
    return std::unexpected(types::Error(fmt::format("{} has no network field", shown(meta_path))));
  }
  const Identity& id = identity.value;
  if (!types::network_from_name(id.network)) {
    return std::unexpected(types::Error(fmt::format("{} names an unknown network {}", shown(meta_path), types::json_quote(id.network))));
  }
  // has() covers a member that could not be read as text, and the second test an empty string,
  // which could never confirm an identity.
  if (!identity.has(&Identity::genesis_hash) || id.genesis_hash.empty()) {
    return std::unexpected(types::Error(fmt::format(
        "{} has no valid genesis_hash; refusing to reset a chain whose identity cannot be confirmed.", shown(meta_path))));
  }
  return id;
}

// Runs on the data directory after the staged files are in place and while the journal still
// exists, so an error returned here leaves the directory marked as interrupted. It reads the
// metadata back from disk instead of relying on the checks made in staging.
std::expected<void, types::Error> verify_fresh_datadir(const ChainStore& store, Env& env, const fs::path& data_dir,
                                                std::string_view expected, codec::Format format) {
  const auto peek = store.peek_meta(data_dir);
  if (!peek) return std::unexpected(types::Error("the reset datadir has no readable metadata"));
  if (peek->block_count != 0) {
    return std::unexpected(types::Error(fmt::format("the reset chain is not at genesis (block_count {})", peek->block_count)));
  }
  if (peek->genesis_hash != expected) return std::unexpected(types::Error("the reset genesis does not match the expected genesis"));
  if (codec::detect(env, data_dir) != format) return std::unexpected(types::Error("the reset changed the datadir's storage format"));
  return {};
}

// Steps that build the fresh genesis in `staging`; returns its genesis hash.
std::expected<std::string, types::Error> stage_genesis(const ChainStore& store, Env& env, const fs::path& data_dir,
                                                const fs::path& staging, types::NetworkId network, codec::Format format) {
  // Everything here happens in staging, so a failure at any step lets the caller delete that
  // directory and leave the old chain as it was.
  if (auto r = env.create_directories(staging); !r) return std::unexpected(io(r.error(), fmt::format("creating {}", shown(staging))));
  const auto install_id = data_dir / files::kInstallId;
  // The link is followed here, and a missing or uninspectable install-id is passed over without an
  // error. The copy comes before the save below, so the store finds the same identifier in
  // staging.
  if (auto info = env.stat(install_id, true); info && info->kind == FileInfo::Kind::Regular) {
    if (auto r = copy_file(env, install_id, staging / files::kInstallId); !r) {
      return std::unexpected(io(r.error(), fmt::format("copying {}", shown(install_id))));
    }
  }
  // An empty blocks.jsonl gives format detection something to go by before the first save; without
  // it a JSON directory could be reset into another format. The check that follows confirms that
  // detection agrees.
  if (format == codec::Format::Json) {
    auto f = env.open_writable(staging / files::kBlocksJsonl, OpenMode::Truncate);
    if (!f) return std::unexpected(io(f.error(), fmt::format("creating {}", shown(staging / files::kBlocksJsonl))));
    if (auto r = (*f)->close(); !r) return std::unexpected(io(r.error(), shown(staging / files::kBlocksJsonl)));
  }
  if (codec::detect(env, staging) != format) {
    return std::unexpected(types::Error(fmt::format("staging did not adopt the {} storage format", codec::debug_name(format))));
  }
  auto chain = store.new_chain(network);
  if (!chain) return std::unexpected(storage(chain.error()));
  if (auto r = store.save(staging, *chain); !r) return std::unexpected(storage(r.error()));
  // Loads what was just saved, so the files on disk are tested and not just the chain in memory.
  auto loaded = store.load_or_new(staging, network);
  if (!loaded) return std::unexpected(storage(loaded.error()));
  // Window base plus held blocks is the chain's length. A genesis gives 0 + 0 = 0, whereas a base
  // of 100 with no blocks gives 100 and is refused, which a test for an empty block list alone
  // would let through.
  if (loaded->network() != network || !loaded->headers().empty() ||
      loaded->window_base() + loaded->blocks().size() != 0) {
    return std::unexpected(types::Error(fmt::format("the staged genesis is not a clean {} genesis", types::name(network))));
  }
  // Detection is repeated because the save has added files since the first check.
  if (codec::detect(env, staging) != format) return std::unexpected(types::Error("the staged genesis changed storage format"));
  return chain->genesis_hash().to_string();
}

}  // namespace

// Returns the names in the order of kChainFiles. One link, special file or failed inspection fails
// the whole call, because the names are later renamed one by one and an entry left out would stay
// behind beside the new chain.
std::expected<std::vector<std::string>, types::Error> present_chain_files(Env& env, const fs::path& dir) {
  std::vector<std::string> present;
  for (std::string_view name : kChainFiles) {
    const auto p = dir / name;
    auto info = env.stat(p, false);
    if (!info) return std::unexpected(io(info.error(), fmt::format("checking {}", shown(p))));
    switch (info->kind) {
      case FileInfo::Kind::Missing: break;
      case FileInfo::Kind::Symlink:
        return std::unexpected(types::Error(fmt::format("{} is a symlink; refusing to follow it", shown(p))));
      case FileInfo::Kind::Regular: present.emplace_back(name); break;
      default: return std::unexpected(types::Error(fmt::format("{} is not a regular file; refusing", shown(p))));
    }
  }
  return present;
}

// mkdir both tests and creates in one step, so two processes cannot end up with the same
// directory; create_directories would accept one that exists. The directory is made at once and
// belongs to the caller, who must remove it on failure.
std::expected<fs::path, types::Error> unique_dir(const fs::path& parent, std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The counter is shared by all calls in the process, so names differ even when the clock
    // returns the same time twice: with prefix "p-" and time 500, two calls give "p-500-0" and
    // "p-500-1". A clock set before 1970 is written as 0.
    const auto p = parent / fmt::format("{}{}-{}", prefix, nanos < 0 ? 0 : nanos, counter.fetch_add(1));
    if (::mkdir(p.c_str(), 0777) == 0) return p;
    // A taken name is tried again with a new time and counter; another error, such as a missing
    // parent or no permission, would not go away by retrying.
    if (errno != EEXIST) {
      return std::unexpected(io(std::error_code(errno, std::system_category()), fmt::format("creating {}", shown(p))));
    }
  }
  return std::unexpected(types::Error(fmt::format("could not create a unique directory under {}", shown(parent))));
}

std::expected<void, types::Error> checked_sync(Env& env, const fs::path& dir) {
  if (auto r = env.sync_dir(dir); !r) return std::unexpected(io(r.error(), fmt::format("fsync {}", shown(dir))));
  return {};
}

// The "backup" and "operation" members are what a later refusal reads to tell the user which
// directory to restore and which command was interrupted, so their names must stay in step with
// JournalNames. Doubled braces are how fmt writes a single one.
std::string journal_json(const fs::path& backup, types::NetworkId network, uint64_t started_unix,
                         std::string_view operation) {
  // Member order is part of the format, so the text is written by hand.
  return fmt::format("{{\n  \"backup\": {},\n  \"network\": {},\n  \"started_unix\": {},\n  \"operation\": {}\n}}",
                     types::json_quote(display_path(backup)), types::json_quote(types::name(network)), started_unix,
                     types::json_quote(operation));
}

// The order of steps carries the guarantee: journal, old files out, sync, new files in, sync,
// verify, journal away. A failure before the first rename is undone here; a later one returns with
// the journal and backup left in place, since the originals may then be spread over two
// directories. The backup is never deleted after files have moved into it.
std::expected<void, types::Error> swap_in_staged(Env& env, const SwapPlan& plan,
                                          const std::function<std::expected<void, types::Error>()>& verify) {
  const fs::path& data_dir = plan.data_dir;
  const fs::path& staging = plan.staging;
  const fs::path& backup = plan.backup;
  const auto journal = data_dir / files::kRecoveryJournal;
  {
    // Nothing has moved yet, so a journal that cannot be written undoes this run's
    // directories and leaves the chain as it was.
    bool already_there = false;
    // Ends the run while the originals are still in place: the journal is removed if it is ours,
    // then both new directories, and the cause is wrapped in a message saying that nothing
    // changed.
    auto not_written = [&](types::Error e) -> std::expected<void, types::Error> {
      std::error_code ignored;
      // A failure after the link (its folder's sync) leaves our journal in place; an
      // older journal is never there, since creating one beside it fails first.
      if (!already_there) (void)env.remove(journal);
      fs::remove_all(staging, ignored);
      fs::remove(backup, ignored);  // only when still empty
      return std::unexpected(
          e.context(fmt::format("could not write {}; the datadir was not changed", shown(journal))));
    };
    const std::string text = journal_json(backup, plan.network, plan.started_unix, plan.operation);
    auto created = create_once(env, journal, types::as_bytes(text));
    if (!created) return not_written(types::Error(sys_text(created.error())));
    // A false value means the name was taken, so the journal belongs to another run. The flag
    // keeps the cleanup from deleting it.
    if (!*created) {
      already_there = true;
      return not_written(types::Error(fmt::format("{} already exists", shown(journal))));
    }
  }
  const auto& present = plan.present;
  // Uses the list made before the journal was written, so the files moved are the ones that were
  // checked. Backup directories are created inside the data directory, which lets a plain rename
  // move them without copying.
  for (const auto& name : present) {
    if (auto r = env.rename(data_dir / name, backup / name); !r) {
      return std::unexpected(io(r.error(), fmt::format("failed moving {} into the backup at {}. The originals moved so far "
                                                       "are there; the journal marks the datadir unsafe to start. "
                                                       "Restore the backup.",
                                                       name, shown(backup))));
    }
  }
  // Both directories changed, one losing names and the other gaining them, so both are synced
  // before new files take the old names. Otherwise a power loss could keep the new entries but
  // lose the record of where the originals went.
  if (auto r = checked_sync(env, data_dir); !r) return r;
  if (auto r = checked_sync(env, backup); !r) return r;

  // Staging is listed afresh because a new genesis need not have the same set of files as the old
  // chain.
  auto staged = present_chain_files(env, staging);
  if (!staged) return std::unexpected(staged.error());
  for (const auto& name : *staged) {
    if (auto r = env.rename(staging / name, data_dir / name); !r) {
      return std::unexpected(io(r.error(), fmt::format("failed installing {}; the datadir is incomplete and the originals "
                                                       "are in {}. Restore them to recover.",
                                                       name, shown(backup))));
    }
  }
  std::error_code ignored;
  // Errors are ignored because the chain files have already been moved out, so a leftover staging
  // directory holds nothing that is needed.
  fs::remove_all(staging, ignored);
  if (auto r = checked_sync(env, data_dir); !r) return r;

  // Comes after the sync and before the journal is removed, so a directory that does not verify
  // stays marked and the next start refuses it.
  if (auto r = verify(); !r) {
    return std::unexpected(types::Error(r.error()).context(
        fmt::format("the {} datadir did not verify; the originals are in {}. Restore them to recover.", plan.label,
                    shown(backup))));
  }
  // Removing the journal is what declares the swap complete, so it must stay the last change. The
  // sync after it makes the removal durable; without it a power loss could bring the journal back
  // beside a finished chain.
  if (auto r = env.remove(journal); !r) {
    return std::unexpected(io(r.error(), fmt::format("removing {}", files::kRecoveryJournal)));
  }
  return checked_sync(env, data_dir);
}

// Everything down to the first unique_dir call only inspects, so each refusal before it leaves the
// directory untouched. After that, failures up to the swap remove the directories made here, and
// swap_in_staged handles its own.
std::expected<RecoverReport, types::Error> recover_stalled_fork(const RecoverOptions& options, const StoreOptions& store_options) {
  Env& env = *store_options.env;
  const ChainStore store(store_options);
  const fs::path& dir = options.data_dir;

  if (!options.force) return std::unexpected(types::Error("--force is required"));
  // Links are not followed, so a data directory given as a link is refused below as not a usable
  // directory.
  auto info = env.stat(last_name_path(dir), false);
  if (!info || info->kind == FileInfo::Kind::Missing) {
    // A missing path is a successful inspection and carries no error, so the matching system error
    // is supplied for the message.
    const auto ec = info ? std::make_error_code(std::errc::no_such_file_or_directory) : info.error();
    return std::unexpected(io(ec, fmt::format("--datadir {} does not exist", shown(dir))));
  }
  if (info->kind != FileInfo::Kind::Directory) {
    return std::unexpected(types::Error(fmt::format("--datadir {} is not a usable directory", shown(dir))));
  }
  // Taken before anything changes; staging and the final verification are both held to this
  // format.
  const codec::Format format = codec::detect(env, dir);
  if (is_regular_nofollow(env, dir / files::kBlocksBin) && is_regular_nofollow(env, dir / files::kBlocksJsonl)) {
    return std::unexpected(types::Error(fmt::format("{} holds both {} and {} \u2014 an ambiguous mixed-format layout. Refusing to "
                                             "guess which is the real chain; resolve it by hand first.",
                                             shown(dir), files::kBlocksBin, files::kBlocksJsonl)));
  }
  auto present = present_chain_files(env, dir);
  if (!present) return std::unexpected(present.error());
  if (present->empty()) {
    return std::unexpected(types::Error(fmt::format(
        "no QUINTAROSCOIN chain found in {}. recover-stalled-fork needs an existing datadir with a chain; check --datadir.",
        shown(dir))));
  }
  if (auto r = store.refuse_if_interrupted_recovery(dir); !r) return std::unexpected(storage(r.error()));
  if (auto meta = env.stat(dir / files::kChainMeta, true); !meta || meta->kind != FileInfo::Kind::Regular) {
    return std::unexpected(types::Error(fmt::format("{} holds chain files but no readable chain-meta.json, so its network and "
                                             "state cannot be confirmed. Refusing to guess.",
                                             shown(dir))));
  }
  auto identity = read_meta_identity(env, dir);
  if (!identity) return std::unexpected(identity.error());
  const std::string requested(types::name(options.network));
  if (identity->network != requested) {
    return std::unexpected(types::Error(fmt::format("datadir holds a {} chain but --network {} was given. Pass the matching "
                                             "--network; refusing to reset a chain for the wrong network.",
                                             identity->network, requested)));
  }
  // This chain is built to learn the genesis hash the requested network should have. It is not
  // saved; stage_genesis builds its own.
  auto fresh = store.new_chain(options.network);
  if (!fresh) return std::unexpected(storage(fresh.error()));
  const std::string expected = fresh->genesis_hash().to_string();
  if (identity->genesis_hash != expected) {
    return std::unexpected(types::Error(fmt::format(
        "the datadir's recorded genesis {} does not match the {} genesis {}. This is not a genuine {} chain; refusing.",
        identity->genesis_hash, requested, expected, requested)));
  }
  // Must be read before the swap moves the metadata away. Unreadable metadata leaves it empty and
  // does not stop the reset, since the tip serves just the report.
  std::optional<PreviousTip> previous;
  if (auto peek = store.peek_meta(dir)) previous = PreviousTip{peek->validated_tip, peek->block_count};

  auto backup = unique_dir(dir, kBackupPrefix);
  if (!backup) return std::unexpected(backup.error());
  auto staging = unique_dir(dir, kStagingPrefix);
  // The backup directory is still empty here, so a plain remove is enough.
  if (!staging) {
    std::error_code ignored;
    fs::remove(*backup, ignored);
    return std::unexpected(staging.error());
  }
  auto genesis = stage_genesis(store, env, dir, *staging, options.network, format);
  if (!genesis) {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    fs::remove(*backup, ignored);  // only when still empty
    return std::unexpected(types::Error(genesis.error()).context("could not build a fresh genesis; the datadir was not changed"));
  }

  const SwapPlan plan{dir,     *staging, *backup, *present, options.network, store_options.clock->now_unix(),
                      options.operation, "reset"};
  // No cleanup follows a failed swap: by then the backup may hold the originals, and removing it
  // could destroy the old chain.
  auto swapped = swap_in_staged(env, plan, [&] { return verify_fresh_datadir(store, env, dir, expected, format); });
  if (!swapped) return std::unexpected(swapped.error());
  return RecoverReport{*backup, *genesis, *present, previous, format};
}

}  // namespace quintaros::storage::recovery
