/*
 * Builds whole-file replacement and create-if-absent from Env calls. A replacement is staged in a
 * temporary, then committed by a rename, and both atomic_replace overloads end up in those two
 * halves. Creation instead hard-links a synced temporary into place, because a link fails where a
 * rename would overwrite. Both end by synchronising the parent directory, which a replacement does
 * only for Durability::Synced.
 */
#include "storage/file_ops.h"

#include <unistd.h>

#include <atomic>
#include <fmt/format.h>

namespace quintaros::storage {

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  // Appends to the name itself, so "a.dat" becomes "a.dat.tmp" in the same directory; rename
  // cannot cross file systems.
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace {

IoResult<void> write_file(Env& env, const std::filesystem::path& p, OpenMode mode, types::ByteSpan bytes, bool sync) {
  auto file = env.open_writable(p, mode);
  if (!file) return std::unexpected(file.error());
  // An early return drops the file object, which closes the descriptor.
  if (auto r = (*file)->append(bytes); !r) return r;
  if (sync) {
    if (auto r = (*file)->sync(); !r) return r;
  }
  return (*file)->close();
}

}  // namespace

IoResult<void> atomic_replace(Env& env, const std::filesystem::path& target, types::ByteSpan bytes, Durability durability) {
  auto r = atomic_replace(env, target, [&](WritableFile& out) { return out.append(bytes); }, {.durability = durability});
  if (!r) return std::unexpected(r.error().error);
  return {};
}

namespace {

// Staging and committing each work out the temporary's path here, so a caller using the halves
// separately must pass both the same target and options.temp.
std::filesystem::path temp_of(const std::filesystem::path& target, const ReplaceOptions& options) {
  return options.temp.empty() ? temp_sibling(target) : options.temp;
}

}  // namespace

std::expected<void, ReplaceError> stage_replacement(Env& env, const std::filesystem::path& target,
                                                    const FileWriter& write, const ReplaceOptions& options) {
  const auto tmp = temp_of(target, options);
  auto fail = [&](ReplaceStep step, std::error_code ec) -> std::expected<void, ReplaceError> {
    if (!options.keep_temp_on_failure) (void)env.remove(tmp);
    return std::unexpected(ReplaceError{step, ec});
  };
  auto out = env.open_writable(tmp, options.secret ? OpenMode::TruncatePrivate : OpenMode::Truncate);
  if (!out) return fail(ReplaceStep::Open, out.error());
  if (auto r = write(**out); !r) return fail(ReplaceStep::Write, r.error());
  if (options.durability != Durability::Renamed) {
    if (auto r = (*out)->sync(); !r) return fail(ReplaceStep::Sync, r.error());
  }
  // Checked because, without a sync, the last buffered bytes may be written only here; ignoring a
  // failure could put a short file in place.
  if (auto r = (*out)->close(); !r) return fail(ReplaceStep::Close, r.error());
  return {};
}

std::expected<void, ReplaceError> commit_replacement(Env& env, const std::filesystem::path& target,
                                                     const ReplaceOptions& options) {
  const auto tmp = temp_of(target, options);
  if (auto r = env.rename(tmp, target); !r) {
    if (!options.keep_temp_on_failure) (void)env.remove(tmp);
    return std::unexpected(ReplaceError{ReplaceStep::Rename, r.error()});
  }
  if (options.durability == Durability::Synced) {
    // An error here comes after the rename: the target already holds the new content, though the
    // new name may not survive a crash.
    if (auto r = env.sync_dir(target.parent_path()); !r) return std::unexpected(ReplaceError{ReplaceStep::SyncDir, r.error()});
  }
  return {};
}

std::expected<void, ReplaceError> atomic_replace(Env& env, const std::filesystem::path& target, const FileWriter& write,
                                                 const ReplaceOptions& options) {
  if (auto r = stage_replacement(env, target, write, options); !r) return r;
  return commit_replacement(env, target, options);
}

IoResult<bool> create_once(Env& env, const std::filesystem::path& target, types::ByteSpan bytes) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp = target;
  // The process id separates processes and the counter separates calls within one: process 4242
  // uses ".tmp.4242.0", then ".tmp.4242.1".
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  if (auto r = write_file(env, tmp, OpenMode::Exclusive, bytes, true); !r) {
    (void)env.remove(tmp);
    return std::unexpected(r.error());
  }
  // After a successful link both names refer to the same file, so removing the temporary name
  // leaves the target intact.
  auto linked = env.link(tmp, target);
  (void)env.remove(tmp);
  if (!linked) {
    if (linked.error() == std::errc::file_exists) return false;
    return std::unexpected(linked.error());
  }
  // Runs after the link and the removal, so one synchronisation covers both. On failure the target
  // exists even though an error is returned.
  if (auto r = env.sync_dir(target.parent_path()); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace quintaros::storage
