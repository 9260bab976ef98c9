// The miner key file: the seed of the key set that mined blocks pay their coinbase to.
//
// The file holds the 32-byte seed as 64 lower-case hex digits, nothing else. It is read
// leniently (surrounding white space, either letter case) and written exactly once: the
// seed pays the miner, so an existing file is never replaced, whatever state it is in.
// Only a path that does not exist (ENOENT) counts as absent; any other failure to look
// at it, read it or decode it is an error for the user to resolve.
//
// Thread rules: called from the main thread while the data-directory lock is held.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "crypto/keys.h"
#include "storage/env.h"
#include "types/error.h"
#include "types/secret.h"

namespace quintaros::quintarosd_app {

using MinerSeed = types::SecretArray<32>;

// `miner_seed` unchanged when it is absolute, else inside `data_dir`.
std::filesystem::path resolve_miner_seed_path(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& miner_seed);

// Decodes the file's text: white space (any Unicode white space) trimmed at both ends,
// then hex. Errors: "Odd number of digits", "Invalid character 'c' at position N"
// (zero-based, in the trimmed text), "miner seed must be 32 bytes hex".
std::expected<MinerSeed, types::Error> parse_miner_seed(std::string_view text);

struct LoadedSeed {
  MinerSeed seed;
  bool created = false;
};

// Reads the seed at `path` through `files`, or, when nothing exists there, makes a fresh random seed and
// writes it with write_secret_file (exclusive creation, mode 0600, synced) after making
// any missing parent folders with default permissions. Errors: the system's error for a file that cannot be inspected or read
// (text "stream did not contain valid UTF-8" for a file that is not UTF-8), the
// decoding errors of parse_miner_seed, and the writer's error. A failing system random
// source is a broken invariant.
std::expected<LoadedSeed, types::Error> load_or_create_miner_seed(storage::Env& files, const std::filesystem::path& path);

// load_or_create_miner_seed, then the keys the seed derives (WalletKeys::from_seed);
// prints "wrote new miner seed <path> (mode 0600)" on standard output when it created the
// file. The keys wipe themselves when dropped: callers keep them only until they have
// taken the address.
std::expected<crypto::WalletKeys, types::Error> load_or_create_miner(storage::Env& files, const std::filesystem::path& path);

}  // namespace quintaros::quintarosd_app
