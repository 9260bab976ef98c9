// Creating a file that holds a secret (a seed): private from the first byte, on stable
// storage before success is reported, and never written over.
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

namespace quintaros::storage {

// Writes `bytes` to a new file at `path`:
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
std::expected<void, std::error_code> write_secret_file(const std::filesystem::path& path,
                                                       std::span<const uint8_t> bytes);

// Full synchronisation of an open descriptor (F_FULLFSYNC where the system has it),
// retried while interrupted.
std::error_code full_sync(int fd);

}  // namespace quintaros::storage
