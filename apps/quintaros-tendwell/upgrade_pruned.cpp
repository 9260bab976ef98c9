// upgrade-pruned: a data directory pruned by the 1.1.x line, whose record lacks the seals
// of its side files, is archived into a recovery backup and reset to a fresh genesis of
// its network, keeping the wallet. It holds the data-directory lock while it works.
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "quintaros-tendwell/commands.h"
#include "storage/data_dir.h"
#include "storage/dirlock.h"
#include "storage/json_text.h"
#include "storage/recovery.h"
#include "types/utf8.h"

namespace quintaros::tendwell_app {

namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error(std::error_code(err, std::system_category()).message()); }

std::expected<void, Error> check_eligible(const fs::path& data_dir) {
  const fs::path meta = data_dir / "chain-meta.json";
  std::ifstream in(meta, std::ios::binary);
  if (!in)
    return std::unexpected(os_error(errno != 0 ? errno : ENOENT)
                               .context(fmt::format("cannot read {}; point --datadir at the pruned node's data directory",
                                                    storage::display_path(meta))));
  std::stringstream s;
  s << in.rdbuf();
  auto value = storage::parse_json_text(s.str());
  if (!value)
    return std::unexpected(
        Error(value.error()).context(fmt::format("{} is not a chain record", storage::display_path(meta))));
  const auto& v = *value;
  auto unsealed = [&](const char* key) {
    return !v.contains(key) || !v[key].is_string() || v[key].get<std::string>().empty();
  };
  const bool eligible = v.is_object() && v.contains("pruned") && v["pruned"].is_boolean() && v["pruned"].get<bool>() &&
                        v.contains("first_height") && storage::is_json_uint(v["first_height"]) &&
                        v["first_height"].get<uint64_t>() > 0 &&
                        (unsealed("validated_horizon_fingerprint") || unsealed("validated_headers_fingerprint"));
  if (!eligible) {
    return std::unexpected(
        Error("upgrade-pruned only accepts legacy pruned data without complete seals; this datadir is not such a case"));
  }
  return {};
}

bool network_named(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) continue;
    if (args[i] == "--network" || args[i].starts_with("--network=")) return true;
  }
  return false;
}

}  // namespace

std::expected<int, Error> upgrade_pruned_command(types::NetworkId network, const UpgradePruned& args, bool json,
                                                 std::span<const std::string> process_args,
                                                 const storage::StoreOptions& store) {
  if (!args.force) {
    return std::unexpected(Error(
        "Legacy pruned 1.1.x state cannot be safely sealed without its deleted historical bodies. Stop the node, back up "
        "the wallet, and re-run upgrade-pruned with --force to preserve the old chain in a recovery backup and start a "
        "fresh verified resync. No files were changed."));
  }
  if (!network_named(process_args)) {
    return std::unexpected(Error("recover-stalled-fork requires an explicit --network (for example --network mainnet)"));
  }
  const fs::path& dir = args.datadir;
  const std::string shown = storage::display_path(dir);
  struct stat st {};
  if (::lstat(storage::last_name_path(dir).c_str(), &st) != 0) return std::unexpected(os_error(errno).context(fmt::format("--datadir {} does not exist", shown)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error(fmt::format("--datadir {} is a symlink; refusing to follow it", shown)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error(fmt::format("--datadir {} is not a directory", shown)));
  const auto lock_path = dir / storage::dirlock::kLockFileName;
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(Error(fmt::format("{} is a symlink; refusing (lock acquisition would follow it)", storage::display_path(lock_path))));
  }
  if (auto r = check_eligible(dir); !r) return std::unexpected(r.error());
  auto lock = storage::dirlock::acquire(dir);
  if (!lock) return std::unexpected(Error(lock.error().to_string()));
  // Checked again under the lock: a node may have rewritten the record meanwhile.
  if (auto r = check_eligible(dir); !r) return std::unexpected(r.error());
  auto report = storage::recovery::recover_stalled_fork({dir, network, true, "upgrade-pruned"}, store);
  if (!report) return std::unexpected(report.error());

  const std::string backup = storage::display_path(report->backup);
  if (json) {
    nlohmann::json out;  // keys ascend: backup, network, old_tip, resync_required, wallet_preserved
    out["backup"] = backup;
    out["network"] = std::string(types::name(network));
    out["old_tip"] = report->previous_tip ? nlohmann::json(report->previous_tip->validated_tip) : nlohmann::json(nullptr);
    out["resync_required"] = true;
    out["wallet_preserved"] = true;
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    fmt::print("Legacy pruned chain archived in {}\n", backup);
    fmt::print("Wallet preserved. Restart the node with mining off until the whole chain is independently verified and "
               "synchronized.\n");
    fmt::print("No unverified old storage seals were trusted or minted.\n");
  }
  return 0;
}

}  // namespace quintaros::tendwell_app
