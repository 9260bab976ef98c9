// The offline chain commands of quintarosd (init, status, tip, path) and the chain report
// that status prints.
//
// They run in the main thread while start-up holds the data-directory lock, load what they
// need through the chain store, print to standard output and keep nothing. A load or save
// error is returned unchanged, before anything is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "consensus/chain.h"
#include "storage/chain_store.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd_app {

// The coin's fixed figures, shown by the report, init and the banner.
inline constexpr std::string_view kCoinName = "QUINTAROSCOIN";
inline constexpr std::string_view kTicker = "TAVRO";

// The 25 (or, for a pruned chain, 26) report lines, each ending in a newline. Reads the
// chain and asks the store's files (through `files`) whether the directory was
// bootstrapped from a checkpoint.
std::string chain_report(storage::Env& files, const consensus::Chain& chain, const std::filesystem::path& data_dir,
                         types::NetworkId network);
// Prints chain_report. Cannot fail: a failed supply check is a line of the report.
void print_status(storage::Env& files, const consensus::Chain& chain, const std::filesystem::path& data_dir,
                  types::NetworkId network);

// The block's JSON form in the pretty layout (two blanks a level, ": " after keys,
// "[]" for an empty array), without a final newline. Cannot fail: the text is built in
// memory.
std::string block_json_pretty(const consensus::Block& block);

// Loads (or makes) the chain through `store`, saves it, prints the eight set-up lines.
std::expected<void, types::Error> init_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                        types::NetworkId network);
// Loads the chain and prints the report.
std::expected<void, types::Error> status_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                          types::NetworkId network);
// Loads the chain and prints its last stored block, or "null" when it stores none.
std::expected<void, types::Error> tip_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                       types::NetworkId network);
// The chain file's path in the directory's encoding (codec::detect); the file need not
// exist. Loads nothing.
std::filesystem::path chain_file_path(storage::Env& files, const std::filesystem::path& data_dir);

}  // namespace quintaros::quintarosd_app
