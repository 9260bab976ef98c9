// upgrade-pruned: a data directory pruned by the 1.1.x line, whose record lacks the seals
// of its side files, is archived into a recovery backup and reset to a fresh genesis of
// its network, keeping the wallet. It holds the data-directory lock while it works.
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quintaros-tendwell/commands.h"
#include "storage/data_dir.h"
#include "storage/dirlock.h"
#include "storage/json_text.h"
#include "types/json_any.h"
#include "types/json_partial.h"
#include "storage/recovery.h"
#include "types/json_writer.h"
#include "types/utf8.h"

namespace quintaros::tendwell_app {

namespace {

namespace fs = std::filesystem;

// The members of a 1.1.x pruned record that tell it apart: pruned, with bodies from a
// height above zero, and at least one seal missing or empty.
struct LegacyPruned {
  bool pruned = false;
  uint64_t first_height = 0;
  std::string validated_horizon_fingerprint;
  std::string validated_headers_fingerprint;
};

constexpr auto describe(std::type_identity<LegacyPruned>) {
  using L = LegacyPruned;
  return types::record<L>("LegacyPruned", types::field("pruned", &L::pruned), types::field("first_height", &L::first_height),
                          types::field("validated_horizon_fingerprint", &L::validated_horizon_fingerprint),
                          types::field("validated_headers_fingerprint", &L::validated_headers_fingerprint));
}

// What --json prints once the chain is archived.
struct Archived {
  std::string backup;
  std::string network;
  std::optional<std::string> old_tip;
  bool resync_required = true;
  bool wallet_preserved = true;
};

constexpr auto describe(std::type_identity<Archived>) {
  using A = Archived;
  return types::record<A>("Archived", types::field("backup", &A::backup), types::field("network", &A::network),
                          types::field("old_tip", &A::old_tip), types::field("resync_required", &A::resync_required),
                          types::field("wallet_preserved", &A::wallet_preserved));
}

types::Error os_error(int err) { return types::Error(std::error_code(err, std::system_category()).message()); }

std::expected<void, types::Error> check_eligible(const fs::path& data_dir) {
  const fs::path meta = data_dir / "chain-meta.json";
  std::ifstream in(meta, std::ios::binary);
  if (!in)
    return std::unexpected(os_error(errno != 0 ? errno : ENOENT)
                               .context(fmt::format("cannot read {}; point --datadir at the pruned node's data directory",
                                                    storage::display_path(meta))));
  std::stringstream s;
  s << in.rdbuf();
  auto value = types::JsonAny::read(s.str(), storage::kJsonNestingLimit);
  if (!value)
    return std::unexpected(
        types::Error(value.error().message).context(fmt::format("{} is not a chain record", storage::display_path(meta))));
  const auto record = types::read_partial<LegacyPruned>(*value);
  const LegacyPruned& v = record.value;
  auto unsealed = [&](std::string LegacyPruned::*seal) { return !record.has(seal) || (v.*seal).empty(); };
  // A member that is missing or of another type reads as its default: not pruned, height 0.
  const bool eligible = v.pruned && v.first_height > 0 &&
                        (unsealed(&LegacyPruned::validated_horizon_fingerprint) ||
                         unsealed(&LegacyPruned::validated_headers_fingerprint));
  if (!eligible) {
    return std::unexpected(
        types::Error("upgrade-pruned only accepts legacy pruned data without complete seals; this datadir is not such a case"));
  }
  return {};
}

bool network_named(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!types::is_valid_utf8(args[i])) continue;
    if (args[i] == "--network" || args[i].starts_with("--network=")) return true;
  }
  return false;
}

}  // namespace

std::expected<int, types::Error> upgrade_pruned_command(types::NetworkId network, const UpgradePruned& args, bool json,
                                                 std::span<const std::string> process_args,
                                                 const storage::StoreOptions& store) {
  if (!args.force) {
    return std::unexpected(types::Error(
        "Legacy pruned 1.1.x state cannot be safely sealed without its deleted historical bodies. Stop the node, back up "
        "the wallet, and re-run upgrade-pruned with --force to preserve the old chain in a recovery backup and start a "
        "fresh verified resync. No files were changed."));
  }
  if (!network_named(process_args)) {
    return std::unexpected(types::Error("recover-stalled-fork requires an explicit --network (for example --network mainnet)"));
  }
  const fs::path& dir = args.datadir;
  const std::string shown = storage::display_path(dir);
  struct stat st {};
  if (::lstat(storage::last_name_path(dir).c_str(), &st) != 0) return std::unexpected(os_error(errno).context(fmt::format("--datadir {} does not exist", shown)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(types::Error(fmt::format("--datadir {} is a symlink; refusing to follow it", shown)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(types::Error(fmt::format("--datadir {} is not a directory", shown)));
  const auto lock_path = dir / storage::dirlock::kLockFileName;
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(types::Error(fmt::format("{} is a symlink; refusing (lock acquisition would follow it)", storage::display_path(lock_path))));
  }
  if (auto r = check_eligible(dir); !r) return std::unexpected(r.error());
  auto lock = storage::dirlock::acquire(dir);
  if (!lock) return std::unexpected(types::Error(lock.error().to_string()));
  // Checked again under the lock: a node may have rewritten the record meanwhile.
  if (auto r = check_eligible(dir); !r) return std::unexpected(r.error());
  auto report = storage::recovery::recover_stalled_fork({dir, network, true, "upgrade-pruned"}, store);
  if (!report) return std::unexpected(report.error());

  const std::string backup = storage::display_path(report->backup);
  if (json) {
    // Every text here is UTF-8 already: a displayed path, a network's name, a parsed tip.
    Archived out{backup, std::string(types::name(network)), std::nullopt};
    if (report->previous_tip) out.old_tip = report->previous_tip->validated_tip;
    fmt::print("{}\n", types::to_json_string(out));
  } else {
    fmt::print("Legacy pruned chain archived in {}\n", backup);
    fmt::print("Wallet preserved. Restart the node with mining off until the whole chain is independently verified and "
               "synchronized.\n");
    fmt::print("No unverified old storage seals were trusted or minted.\n");
  }
  return 0;
}

}  // namespace quintaros::tendwell_app
