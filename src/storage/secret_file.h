// Creating a file that holds a secret (a seed): private from the first byte, on stable
// storage before success is reported, and never written over; and reading one back into
// a buffer that wipes itself.
//
// A seed that pays a miner or holds a wallet's funds must survive every mistake: an
// existing file at the path (or a link placed there) is an error, never a file to
// truncate. Callers that find the path absent call this; a race with another creator
// ends in EEXIST rather than in two seeds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "storage/env.h"
#include "types/secret.h"

namespace quintaros::storage {

// Writes `bytes` to a new file at `path`, every step through `env`:
//  - when the parent directory is missing it is created with its missing ancestors and
//    then set to mode 0700;
//  - the bytes go to a fresh temporary "<path>.tmp.<pid>.<n>" beside it, created
//    exclusively without following a link (O_CREAT | O_EXCL | O_NOFOLLOW) with mode
//    0600, set to 0600 again (whatever the umask), written whole, fully synchronised
//    (retried while interrupted) and closed; then hard-linked to `path`, which never
//    replaces anything, the temporary removed and the directory synchronised so that
//    the new name survives a crash.
// So `path` holds nothing or the whole seed, even when the process is killed on the way.
// Errors: the operating system's error; EEXIST when anything exists at `path` (a
// dangling link too). The temporary is removed again when a step fails.
std::expected<void, std::error_code> write_secret_file(Env& env, const std::filesystem::path& path,
                                                       std::span<const uint8_t> bytes);

// The whole file at `path` (links followed), read straight into wiping memory so no copy
// of the secret is left behind. Never waits for a writer (Env::open_readable).
// Errors: the operating system's error.
IoResult<types::SecretBytes> read_secret_file(Env& env, const std::filesystem::path& path);

}  // namespace quintaros::storage
