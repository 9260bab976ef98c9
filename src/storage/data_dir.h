// Where a network's data directory lies when the user names none.
//
// The daemon, the maintenance tool and the wallet use the same path, so a wallet's files
// lie beside the chain files of the node on the same network:
//   <home>/Library/Application Support/quintaros/<network>/q8
// and, without any usable home directory, the relative ./quintaros/<network>/q8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::storage {

// The default data directory of `network`. The home is "HOME" of `environment` when it
// is set and not empty, else the real user's entry in the password database, else none.
// Never fails.
std::filesystem::path default_data_dir(types::NetworkId network, const types::Environment& environment);

// The same rule with its inputs spelled out (for tests): `home_env` is the value of
// "HOME" (nullopt when unset), `account_home` the password database's home directory
// (nullopt when there is no entry).
std::filesystem::path default_data_dir_from(types::NetworkId network, std::optional<std::string_view> home_env,
                                            std::optional<std::string_view> account_home);

// A path as text for messages: its bytes, with every byte that does not start a valid
// UTF-8 sequence replaced by U+FFFD, so that a message is always valid text.
std::string display_path(const std::filesystem::path& path);

// The path without "." components and trailing separators ("link/", "./link/." and
// "link" all give "link"; "/" stays "/", "." and "" give "."), so that an inspection that
// must not follow a link sees the last name itself: a trailing separator would make the
// system resolve it. ".." is kept, as removing it lexically could name another entry.
std::filesystem::path last_name_path(const std::filesystem::path& path);

// The real user's home directory from the password database; nullopt when there is no
// entry or the lookup fails.
std::optional<std::string> account_home_dir();

}  // namespace quintaros::storage
