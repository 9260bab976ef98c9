// The few file operations the store is built from, over an Env.
//
// Replacing a file: write a sibling temporary under the name the format gives
// ("<name>.tmp"), optionally fully synchronise it, rename it over the target, then
// synchronise the directory. A failure removes the temporary, so the target is either
// the old file or the new one, never a mixture. Every replace in the tree goes through
// `atomic_replace`, so the order of those steps is written once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "storage/env.h"
#include "types/bytes.h"

namespace quintaros::storage {

// "<target>.tmp" beside the target.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

enum class Durability {
  Synced,      // the temporary is synced before the rename and the directory after it
  FileSynced,  // the temporary is synced; the directory is the caller's to sync once it is done there
  Renamed,     // only renamed: a crash may leave the old file or an empty new one
};

// Replaces `target` with `bytes` through its temporary sibling.
IoResult<void> atomic_replace(Env& env, const std::filesystem::path& target, types::ByteSpan bytes, Durability durability);

struct ReplaceOptions {
  Durability durability = Durability::Synced;
  // The file holds secrets: it is created 0600 and written straight from the caller's
  // buffer (OpenMode::TruncatePrivate), which the caller wipes.
  bool secret = false;
  // The temporary; empty means temp_sibling(target).
  std::filesystem::path temp = {};
  // The caller picked the temporary's name and removes it itself, so that a name it
  // found taken is never touched here.
  bool keep_temp_on_failure = false;
};

// The step a replace failed in, so that each caller names the file its messages always
// named: the temporary up to Close, the target (or temporary) for Rename, the folder for
// SyncDir. A writer's own failure is Write.
enum class ReplaceStep { Open, Write, Sync, Close, Rename, SyncDir };

// True while the temporary was being written, before the rename.
constexpr bool in_temporary(ReplaceStep step) { return step < ReplaceStep::Rename; }

struct ReplaceError {
  ReplaceStep step;
  std::error_code error;
};

// Fills the opened temporary. A writer that stops for a reason of its own keeps that
// reason and returns any error code; the temporary is then discarded as for any failure.
using FileWriter = std::function<IoResult<void>(WritableFile&)>;

// Replaces `target` with what `write` appends, as `options` say.
std::expected<void, ReplaceError> atomic_replace(Env& env, const std::filesystem::path& target, const FileWriter& write,
                                                 const ReplaceOptions& options = {});

// The two halves of atomic_replace, for a caller that checks the temporary before it
// takes the target's place or puts several files in place together: the temporary
// written (and synced unless Renamed), then renamed (and the folder synced when Synced).
std::expected<void, ReplaceError> stage_replacement(Env& env, const std::filesystem::path& target,
                                                    const FileWriter& write, const ReplaceOptions& options);
std::expected<void, ReplaceError> commit_replacement(Env& env, const std::filesystem::path& target,
                                                     const ReplaceOptions& options);

// Creates `target` holding `bytes` unless something already exists there: the bytes are
// written and synced to a fresh temporary, which is then hard-linked into place, so a
// concurrent creator's file wins and is never overwritten. Returns false when `target`
// already existed.
IoResult<bool> create_once(Env& env, const std::filesystem::path& target, types::ByteSpan bytes);

}  // namespace quintaros::storage
