// The installation identifier: "install-id" in a data directory names the installation
// that validated its chain files, so a later start may trust them without replaying.
//
// The file holds 64 lower-case hex digits (32 bytes of the system random source) and no
// line end. It is created once and never replaced: a copied directory keeps the id of
// the installation that wrote it, which is what lets a node tell its own files from
// files it was handed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/env.h"
#include "storage/storage_error.h"

namespace quintaros::storage {

// The identifier, surrounding whitespace removed; none when the file is missing,
// unreadable or blank. Never fails.
std::optional<std::string> read_install_id(Env& env, const std::filesystem::path& dir);

// The existing identifier, or a new one written into place (a file that appears
// meanwhile wins and is returned). Errors: Io "cannot read {path}: {system message}"
// for a file that exists but cannot be read, Refused "install-id exists but holds no
// identifier" for a blank one, Io when writing or the random source fails.
std::expected<std::string, StorageError> ensure_install_id(Env& env, const std::filesystem::path& dir);

}  // namespace quintaros::storage
