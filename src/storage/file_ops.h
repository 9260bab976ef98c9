// The few file operations the store is built from, over an Env.
//
// Replacing a file: write a sibling temporary under the name the format gives
// ("<name>.tmp"), optionally fully synchronise it, rename it over the target, then
// synchronise the directory. A failure removes the temporary, so the target is either
// the old file or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <filesystem>

#include "storage/env.h"
#include "types/bytes.h"

namespace quintaros::storage {

// "<target>.tmp" beside the target.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

enum class Durability {
  Synced,   // the temporary is synced before the rename and the directory after it
  Renamed,  // only renamed: a crash may leave the old file or an empty new one
};

// Replaces `target` with `bytes` through its temporary sibling.
IoResult<void> atomic_replace(Env& env, const std::filesystem::path& target, ByteSpan bytes, Durability durability);

// Creates `target` holding `bytes` unless something already exists there: the bytes are
// written and synced to a fresh temporary, which is then hard-linked into place, so a
// concurrent creator's file wins and is never overwritten. Returns false when `target`
// already existed.
IoResult<bool> create_once(Env& env, const std::filesystem::path& target, ByteSpan bytes);

}  // namespace quintaros::storage
