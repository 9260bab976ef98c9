// The subcommand bodies of quintaros-tendwell, called by run() (tendwell.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quintaros-tendwell/tendwell.h"
#include "storage/chain_store.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::tendwell_app {

// doctor: read-only checks of a data directory.
enum class Level { Ok, Note, Warn, Fail };
struct Finding {
  Level level = Level::Ok;
  std::string check;
  std::string detail;
};
struct Report {
  std::string network;
  std::string datadir;
  std::string pinned_genesis;
  std::vector<Finding> findings;
};
// The only error is pinned_genesis's; every problem of the directory is a finding.
std::expected<Report, types::Error> doctor(types::NetworkId network, const std::filesystem::path& data_dir);
std::string doctor_text(const Report& report);
std::string doctor_json(const Report& report);
// 1 when a finding is Fail, else 0.
int doctor_status(const Report& report);

// status: one "status" request to a node's RPC port.
struct NodeStatus {
  std::string network;
  uint64_t tip_height = 0;
  std::optional<uint64_t> best_peer_height;
  std::optional<uint64_t> peers;
  bool loading = false;
  uint64_t load_done = 0;                // blocks verified so far, while loading
  std::optional<uint64_t> load_total;    // blocks to verify, once the load has counted them
  std::optional<uint64_t> lag;
};
std::expected<NodeStatus, types::Error> probe_status(types::NetworkId network, const std::string& address, uint64_t timeout_secs);
std::string status_text(const NodeStatus& status, const std::string& address);
std::string status_json(const NodeStatus& status);

// The whole of a regular file, or the text of why not: the system's error, "Is a
// directory" for a folder, "not a regular file" for a pipe, socket or device. It is
// opened without blocking and checked before it is read, so a pipe at the name never
// makes a read-only check wait for a writer. `missing` is set when the name is absent.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, bool* missing = nullptr);

// verify: the checksum list against a download directory. Prints; returns 0 or 1.
std::expected<int, types::Error> verify_command(const Verify& args, bool json);

// service and selfhost: write a new file for review.
std::expected<int, types::Error> service_command(types::NetworkId network, const Service& args);
std::expected<int, types::Error> selfhost_command(const Selfhost& args);
std::string service_text(types::NetworkId network, const Service& args);
std::string selfhost_text(const Selfhost& args);
// The path made absolute against the working directory, without ".", ".." or repeated
// separators.
std::filesystem::path absolute_target(const std::filesystem::path& path);
std::expected<void, types::Error> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// upgrade-pruned: archive a legacy pruned chain and reset to a fresh genesis. `store`
// carries the clock and environment the reset's chain store needs.
std::expected<int, types::Error> upgrade_pruned_command(types::NetworkId network, const UpgradePruned& args, bool json,
                                                 std::span<const std::string> process_args,
                                                 const storage::StoreOptions& store);

}  // namespace quintaros::tendwell_app
