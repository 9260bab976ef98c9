// doctor: reads a data directory and reports check by check. It takes no lock, opens
// files read-only and writes nothing, so it may run beside a node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <system_error>

#include "quintaros-tendwell/commands.h"
#include "storage/data_dir.h"
#include "storage/dirlock.h"
#include "storage/json_text.h"
#include "types/json_any.h"
#include "types/json_partial.h"
#include "types/json_string.h"
#include "types/json_writer.h"

namespace quintaros::tendwell_app {
namespace {
// Both tables are in the order of the Level enumerators, Ok, Note, Warn, Fail. A new level needs
// an entry at the same position in each, and in kLevelTag below.
constexpr std::string_view kLevelJson[] = {"ok", "note", "warn", "fail"};
constexpr std::string_view kLevelDebug[] = {"Ok", "Note", "Warn", "Fail"};
constexpr types::EnumNames kLevelNames{"Level", kLevelJson, kLevelDebug};
}  // namespace
}  // namespace quintaros::tendwell_app

// The namespace is closed above because a specialization of a template from quintaros::types may
// not be declared inside tendwell_app, which does not enclose it. It also has to stand before the
// first use that would instantiate the codec for Level.
template <>
struct quintaros::types::Codec<quintaros::tendwell_app::Level>
    : quintaros::types::UnitEnumCodec<quintaros::tendwell_app::Level, quintaros::tendwell_app::kLevelNames> {};

namespace quintaros::tendwell_app {

// The report's JSON form, keys in this order.
constexpr auto describe(std::type_identity<Finding>) {
  // Lives in the same namespace as Finding so that argument-dependent lookup through
  // std::type_identity<Finding> can find it. The same holds for the other describe functions here.
  return types::record<Finding>("Finding", types::field("level", &Finding::level), types::field("check", &Finding::check),
                                types::field("detail", &Finding::detail));
}

constexpr auto describe(std::type_identity<Report>) {
  return types::record<Report>("Report", types::field("network", &Report::network),
                               types::field("datadir", &Report::datadir),
                               types::field("pinned_genesis", &Report::pinned_genesis),
                               types::field("findings", &Report::findings));
}

namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of Level in doctor_text. Each tag is six columns wide on screen,
// which keeps the check names aligned; the middle dot is one column but two bytes in UTF-8.
constexpr const char* kLevelTag[] = {"  ok  ", "  \u00b7   ", " WARN ", " FAIL "};

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file, or why it could not be read.
std::expected<std::string, std::string> read_whole(const fs::path& p, bool* missing = nullptr) {
  return read_regular_file(p, missing);
}

// The members of "chain-meta.json" the checks look at; each may be missing or of
// another type, which the check then reports.
struct MetaMembers {
  std::string network;
  std::string genesis_hash;
  uint64_t block_count = 0;
  bool pruned = false;
  uint64_t first_height = 0;
  uint64_t validated_bytes = 0;
};

constexpr auto describe(std::type_identity<MetaMembers>) {
  using M = MetaMembers;
  return types::record<M>("MetaMembers", types::field("network", &M::network),
                          types::field("genesis_hash", &M::genesis_hash), types::field("block_count", &M::block_count),
                          types::field("pruned", &M::pruned), types::field("first_height", &M::first_height),
                          types::field("validated_bytes", &M::validated_bytes));
}

// Reads one member, with nullopt when the JSON did not supply it. This keeps a recorded 0 or false
// apart from an absent one: validated_bytes of 0 is compared with the file size, while a missing
// one is reported as no validation record.
template <class M>
std::optional<M> member(const types::Partial<MetaMembers>& meta, M MetaMembers::*field) {
  if (!meta.has(field)) return std::nullopt;
  return meta.value.*field;
}

// How many peers "peers.json" remembers: a list, or the first list member of an object
// (keys ascending).
std::optional<size_t> remembered_peers(const types::JsonAny& value) {
  // A top-level list of three entries gives 3, and {"peers": ["a", "b"], "v": 1} gives 2. An
  // object without a list member gives nullopt, and the caller then reports no number.
  if (value.is_array()) return value.size();
  for (const std::string_view key : value.keys()) {
    if (const auto m = value.find(key); m && m->is_array()) return m->size();
  }
  return std::nullopt;
}

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // Text that is empty or all white space ends here; otherwise both searches succeed. For "  pid
  // 42\n", b is 2 and e is 7, so six characters remain: "pid 42".
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The lock owner's findings. Only 1 .. 2^31 - 1 is a process number: anything wider
// would wrap to a negative pid, and kill(-1, 0) succeeds for every process the user owns.
std::string lock_detail(const fs::path& lock_path) {
  auto text = read_whole(lock_path);
  if (!text) return "no lock file \u2014 no node has used this directory, or it was cleaned";
  const std::string trimmed = trim(*text);
  const std::string unknown =
      fmt::format("lock file present ('{}'); whether its owner is alive could not be determined here.", trimmed);
  if (!trimmed.starts_with("pid ")) return unknown;
  // One leading plus sign is accepted, so "pid +42" gives 42. A minus sign, a second number or
  // other trailing text fails the digits test, and the record is reported as undetermined instead
  // of being half read.
  std::string digits = trim(std::string_view(trimmed).substr(4));
  if (digits.starts_with('+')) digits.erase(0, 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return unknown;
  uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Two limits apply: twenty nines overflow uint64_t and make from_chars fail, while 2147483648
  // parses but is above the largest pid accepted here.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid > 0x7fffffffULL) return unknown;
  const std::string leftover = fmt::format(
      "leftover record from pid {}, which is no longer running. Harmless \u2014 the node takes the lock over on start. "
      "Do not delete it while anything might be using the directory.",
      pid);
  // Must be answered before the kill call: kill(0, 0) addresses the caller's own process group and
  // would succeed, so a recorded 0 would be reported as a running owner.
  if (pid == 0) return leftover;
  // Signal 0 only asks whether the process exists; EPERM means it does, owned by another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
    return fmt::format("pid {} is running and owns this directory. This kit does not touch it.", pid);
  }
  return leftover;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  // O_NONBLOCK lets the open of a pipe return at once when it has no writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal. The type is checked on the open
  // descriptor, so a file swapped at the path in between cannot be mistaken for the one checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // ENOENT alone counts as missing; a refused permission, for one, leaves the flag false, so
    // doctor can tell a fresh directory from an unreadable file. errno is read before any other
    // call can change it.
    if (missing != nullptr) *missing = errno == ENOENT;
    return std::unexpected(os_text(errno));
  }
  struct stat st {};
  std::string out;
  std::optional<std::string> error;
  // Failures are stored rather than returned from here on, so that all paths reach the single
  // close below.
  if (::fstat(fd, &st) != 0) error = os_text(errno);
  else if (S_ISDIR(st.st_mode)) error = os_text(EISDIR);
  else if (!S_ISREG(st.st_mode)) error = "not a regular file";
  char buf[65536];
  while (!error) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not an error, so the loop tries again. It ends when
    // read returns 0, so a short read does not cut the file off.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = os_text(errno);
    else if (n == 0) break;
    else out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error) return std::unexpected(*error);
  return out;
}

std::expected<Report, types::Error> doctor(types::NetworkId network, const fs::path& data_dir) {
  // Comes before any look at the directory, as it is the sole error return. From here on problems
  // become findings, and a datadir that cannot be used ends the report early with a Fail.
  auto genesis = pinned_genesis(network);
  if (!genesis) return std::unexpected(genesis.error());
  Report report{std::string(types::name(network)), storage::display_path(data_dir), *genesis, {}};
  auto add = [&](Level level, std::string check, std::string detail) {
    report.findings.push_back({level, std::move(check), std::move(detail)});
  };

  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    add(Level::Fail, "datadir", fmt::format("cannot be read ({}). Nothing else can be checked.", os_text(errno)));
    return report;
  }
  if (!S_ISDIR(st.st_mode)) {
    add(Level::Fail, "datadir", "exists but is not a directory");
    return report;
  }
  add(Level::Ok, "datadir", "present and readable");

  const auto meta_path = data_dir / "chain-meta.json";
  std::optional<types::Partial<MetaMembers>> meta;
  bool meta_missing = false;
  // The missing case must be tested first, since an absent file also yields no text. It is only a
  // note, while an unreadable or malformed file is a Fail. The last branch alone fills meta, even
  // when members are absent.
  if (auto text = read_whole(meta_path, &meta_missing); !text && meta_missing) {
    add(Level::Note, "chain-meta", "no chain yet \u2014 a fresh directory, or a node that has not saved its first block");
  } else if (!text) {
    add(Level::Fail, "chain-meta", fmt::format("unreadable ({})", text.error()));
  } else if (auto value = types::JsonAny::read(*text, storage::kJsonNestingLimit); !value) {
    add(Level::Fail, "chain-meta",
        fmt::format("chain-meta.json is not valid JSON ({}). Do not delete it; see the recovery section of "
                    "docs/TEND-WELL.md.",
                    value.error().message));
  } else {
    meta = types::read_partial<MetaMembers>(*value);
  }

  // Without usable metadata only the chain checks are skipped; the lock, staging, permission and
  // peer checks below still run.
  if (meta) {
    const auto& m = *meta;
    if (const auto net = member(m, &MetaMembers::network)) {
      if (*net == report.network) add(Level::Ok, "network", fmt::format("chain belongs to {}", report.network));
      else {
        // The extra hint appears only when the recorded name is one network_from_name knows, so an
        // unknown name is quoted without advice to pass it to --network.
        const auto known = types::network_from_name(*net);
        add(Level::Fail, "network",
            fmt::format("this directory holds a {} chain, not {}. Point the node at the right directory rather than "
                        "editing files.{}",
                        *net, report.network, known ? fmt::format(" It is on {0}; add --network {0}.", *net) : ""));
      }
    } else {
      add(Level::Fail, "network", "chain-meta.json names no network");
    }
    if (const auto g = member(m, &MetaMembers::genesis_hash)) {
      if (*g == *genesis) add(Level::Ok, "genesis", fmt::format("matches this build ({})", short_text(*genesis)));
      else
        add(Level::Fail, "genesis",
            fmt::format("chain starts at {}, this build expects {}. That is a different chain, not an older copy of "
                        "this one.",
                        short_text(*g), short_text(*genesis)));
    } else {
      add(Level::Fail, "genesis", "chain-meta.json names no genesis");
    }
    add(Level::Note, "height", fmt::format("{} blocks on disk", member(m, &MetaMembers::block_count).value_or(0)));
    if (member(m, &MetaMembers::pruned).value_or(false)) {
      add(Level::Note, "pruned",
          fmt::format("bodies start at height {}. Fine for relaying; wallets that need full history must use an "
                      "archive node.",
                      member(m, &MetaMembers::first_height).value_or(0)));
    }
    struct stat bs {};
    const auto validated = member(m, &MetaMembers::validated_bytes);
    // The size is taken after the metadata was read. If a node appends in between, the file looks
    // longer than the record, which is a note, and not shorter, which would be a Fail.
    if (::stat((data_dir / "blocks.bin").c_str(), &bs) != 0) {
      add(Level::Warn, "blocks.bin", "chain-meta.json exists but blocks.bin does not");
    } else {
      const auto size = static_cast<uint64_t>(bs.st_size);
      if (!validated) {
        add(Level::Note, "blocks.bin", fmt::format("{} (no validation record)", human_bytes(size)));
      } else if (size == *validated) {
        // The order of the comparisons keeps the unsigned differences from wrapping. With 1000
        // bytes validated, a size of 1200 notes a tail of 200, and a size of 900 fails as 100
        // short.
        add(Level::Ok, "blocks.bin", fmt::format("{} validated, size matches", human_bytes(size)));
      } else if (size > *validated) {
        add(Level::Note, "blocks.bin",
            fmt::format("{} beyond the last validated point. Normal while the node is appending; if the node is "
                        "stopped, the next start re-verifies that tail.",
                        human_bytes(size - *validated)));
      } else {
        add(Level::Fail, "blocks.bin",
            fmt::format("{} shorter than the validated record ({} of {}). The file was truncated or replaced. Keep a "
                        "copy before any repair.",
                        human_bytes(*validated - size), human_bytes(size), human_bytes(*validated)));
      }
    }
  }

  add(Level::Note, "lock", lock_detail(data_dir / storage::dirlock::kLockFileName));

  // A killed import leaves its staging folder, with up to two copies of the chain in it.
  std::error_code ec;
  std::vector<fs::path> staging;
  // The error_code forms do not throw on a filesystem error: a directory that cannot be listed, or
  // an error midway, ends the loop with whatever was collected so far.
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".import-staging-")) staging.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the findings come out the same on each run.
  std::sort(staging.begin(), staging.end());
  for (const auto& dir : staging) {
    uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // lstat counts a symbolic link as a link and not as its target, so files outside the staging
      // folder do not add to the total. An entry that vanishes during the walk adds nothing.
      if (struct stat es {}; ::lstat(it->path().c_str(), &es) == 0 && S_ISREG(es.st_mode)) bytes += static_cast<uint64_t>(es.st_size);
    }
    add(Level::Warn, "staging",
        fmt::format("{} ({}) was left by an import-snapshot that did not finish. Unless an import is running now, it is "
                    "stale; the next import-snapshot removes it.",
                    dir.filename().string(), human_bytes(bytes)));
  }

  for (const char* name : {"ostwin.seed", "miner.seed", "wallet.seed"}) {
    struct stat ss {};
    const auto p = data_dir / name;
    // A seed file that is absent, or that stat cannot reach, gives no finding. The contents are
    // not opened in this check.
    if (::stat(p.c_str(), &ss) != 0) continue;
    const unsigned mode = ss.st_mode & 0777;
    // The mask picks the group and other bits. Mode 0640 leaves 040 and warns; mode 0600 leaves 0
    // and is reported as private.
    if ((mode & 077) != 0) {
      add(Level::Warn, "permissions",
          fmt::format("{} is readable by others (mode {:o}). Run: chmod 600 {}", name, mode, storage::display_path(p)));
    } else {
      add(Level::Ok, "permissions", fmt::format("{} is private (mode {:o})", name, mode));
    }
  }

  // A peers.json that is absent or cannot be read adds no finding, and even malformed JSON is only
  // a warning, so this file does not change the exit status.
  if (auto text = read_whole(data_dir / "peers.json")) {
    auto value = types::JsonAny::read(*text, storage::kJsonNestingLimit);
    if (!value) {
      add(Level::Warn, "peers", "peers.json is not valid JSON; the node will rebuild it");
    } else {
      const auto count = remembered_peers(*value);
      add(Level::Note, "peers", count ? fmt::format("{} remembered peers", *count) : std::string("peers.json readable"));
    }
  }
  return report;
}

std::string doctor_text(const Report& report) {
  std::string out = fmt::format("quintaros-tendwell doctor \u00b7 {} \u00b7 {}\n", report.network, report.datadir);
  out += fmt::format("expected genesis {}\n\n", report.pinned_genesis);
  for (const auto& f : report.findings) {
    // The name column is 12 wide; the longest check name in doctor, "permissions", has 11
    // characters, so the details line up.
    out += fmt::format("{} {:<12} {}\n", kLevelTag[static_cast<int>(f.level)], f.check, f.detail);
  }
  return out;
}

std::string doctor_json(const Report& report) {
  // A file name or a lock file's text need not be UTF-8: such bytes show as U+FFFD.
  Report shown = report;
  // The report is const and doctor_text shows its raw bytes, hence the copy. A text member added
  // to Report has to join this list, or its bytes would reach the JSON writer unchanged.
  for (std::string* text : {&shown.network, &shown.datadir, &shown.pinned_genesis}) *text = types::replace_invalid_utf8(*text);
  for (auto& f : shown.findings) {
    f.check = types::replace_invalid_utf8(f.check);
    f.detail = types::replace_invalid_utf8(f.detail);
  }
  return types::to_json_pretty(shown);
}

int doctor_status(const Report& report) {
  // Warnings and notes do not count: a fresh directory with a seed file of mode 0644 still gives
  // 0.
  for (const auto& f : report.findings)
    if (f.level == Level::Fail) return 1;
  return 0;
}

}  // namespace quintaros::tendwell_app
