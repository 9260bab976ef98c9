#include "wallet/wallet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "crypto/random.h"
#include "crypto/ristretto.h"
#include "storage/data_dir.h"
#include "storage/file_ops.h"
#include "storage/secret_file.h"
#include "types/bytes.h"
#include "types/fatal.h"
#include "types/secret.h"
#include "types/utf8.h"
#include "wallet/text.h"

namespace quintaros::wallet {

namespace fs = std::filesystem;

namespace detail {
struct LockState {
  fs::path path;
  int fd = -1;
  int depth = 0;
  int open_errno = 0;  // why the lock file could not be opened, when it could not
  LockState() = default;
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;
  ~LockState() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace detail

WalletLock::~WalletLock() {
  if (state_ != nullptr && --state_->depth == 0) ::flock(state_->fd, LOCK_UN);
}

namespace {

types::Error os_error(int err) { return types::Error(std::error_code(err, std::system_category()).message()); }

// "{step} {file}: {system error}", as the daemon names its failed writes.
types::Error step_error(std::string_view step, const fs::path& p, int err) {
  return types::Error(fmt::format("{} {}: {}", step, storage::display_path(p),
                           std::error_code(err, std::system_category()).message()));
}

// Takes the exclusive lock (an inner guard only counts), polling until kLockWait has
// passed: flock itself cannot wait with a deadline.
Result<WalletLock> take_lock(detail::LockState& st) {
  if (st.depth > 0) {
    ++st.depth;
    return WalletLock(&st);
  }
  if (st.fd < 0) {
    // A link planted under the lock's name is not followed.
    const int fd = ::open(st.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      st.open_errno = errno;
      return std::unexpected(step_error("opening", st.path, errno));
    }
    st.fd = fd;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(st.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(step_error("locking", st.path, errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(types::Error(std::string(kLockBusy)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  st.depth = 1;
  return WalletLock(&st);
}

// Device, inode, size and the two times: a save replaces the file, so any of them moves.
std::array<int64_t, 5> identity(const struct stat& st) {
  return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// What lies at a path, links not followed: 1 present, 0 missing, or the system error
// under a line naming the folder (a name on its path that is a file, or one this user
// may not search).
Result<bool> present(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  return std::unexpected(os_error(errno).context(fmt::format(
      "cannot look into the folder {}; choose another --datadir or --seed-file, or give this user access to it",
      storage::display_path(folder))));
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// Creates each missing folder of `dir` with mode 0700; existing ones are not touched. A
// failure names the folder and `option`, the one that chose it.
Result<void> make_private_dirs(const fs::path& dir, std::string_view option) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno).context(fmt::format(
          "{} cannot be created; choose another {}, or create the folder first", storage::display_path(dir), option)));
    ::chmod(it->c_str(), 0700);  // the umask may have cleared bits; never added any
  }
  return {};
}

// The file's whole content into a wiping buffer.
Result<types::SecretBytes> read_secret(storage::Env& env, const fs::path& p) {
  auto content = storage::read_secret_file(env, p);
  if (!content) return std::unexpected(os_error(content.error().value()));
  return std::move(*content);
}

std::string_view as_text(const types::SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The database file read whole and as a WalletFile; the journal is the caller's to check.
Result<WalletFile> read_database(storage::Env& env, const fs::path& p) {
  auto content = read_secret(env, p);
  if (!content) return std::unexpected(content.error());
  const std::string_view text = as_text(*content);
  if (!types::is_valid_utf8(text)) return std::unexpected(types::Error("stream did not contain valid UTF-8"));
  auto read = read_wallet_file(text);
  if (!read)
    return std::unexpected(
        types::Error(read.error().to_string()).context("wallet database is damaged or unsupported; original file preserved"));
  return std::move(*read);
}

// A free name beside `db` that says what the file is: S.outputs.json.unfinished-save,
// then -2, -3, ... so that no earlier one is replaced.
Result<fs::path> aside_name(const fs::path& db) {
  for (int n = 1;; ++n) {
    fs::path p = with_suffix(db, n == 1 ? std::string(".unfinished-save") : fmt::format(".unfinished-save-{}", n));
    auto there = present(p);
    if (!there) return std::unexpected(there.error());
    if (!*there) return p;
  }
}

// Reads and decodes an existing seed file; resets its mode to 0600 once it proved valid.
// Each failure names the file and what to do above the reason.
Result<types::SecretArray<32>> read_seed(storage::Env& env, const fs::path& path) {
  const std::string shown = storage::display_path(path);
  auto content = read_secret(env, path);
  if (!content)
    return std::unexpected(types::Error(content.error()).context(fmt::format(
        "cannot read the seed file {}; point --seed-file at this wallet's seed, or give this user read access to it",
        shown)));
  const std::string not_seed =
      fmt::format("{} is not a wallet seed; restore the seed file from its backup, or point --seed-file at the right "
                  "file",
                  shown);
  const std::string_view text = as_text(*content);
  if (!types::is_valid_utf8(text)) return std::unexpected(types::Error("stream did not contain valid UTF-8").context(not_seed));
  auto bytes = decode_hex_secret(types::trim_white_space(text));
  if (!bytes) return std::unexpected(types::Error(bytes.error()).context("seed file is not hex").context(not_seed));
  if (bytes->size() != 32) return std::unexpected(types::Error("seed must be 32 bytes of hex").context(not_seed));
  (void)env.set_mode(path, 0600);
  return types::SecretArray<32>(std::span<const uint8_t, 32>(bytes->data(), 32));
}

// Writes a fresh seed under `path` unless one appears there first: the digits go to a
// unique temporary (0600, synchronised), which is hard-linked to the seed's name and
// then removed, and the folder is synchronised. Whatever seed holds the name afterwards
// (ours, or a concurrent first run's) is read back, so every run uses the one on disk.
Result<types::SecretArray<32>> create_seed(storage::Env& env, const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    auto made = make_private_dirs(parent, "--seed-file");
    if (!made) return std::unexpected(made.error());
  }
  types::SecretArray<32> seed;
  if (!crypto::system_random(seed.span())) types::fatal("the system random source failed");
  std::string hex = types::to_hex(seed.span());
  auto written = storage::write_secret_file(env, path, types::as_bytes(hex));
  wipe_string(hex);
  if (written) return seed;
  if (written.error() != std::errc::file_exists) return std::unexpected(os_error(written.error().value()));
  return read_seed(env, path);
}

}  // namespace

Result<bool> vault_required(const fs::path& dir, std::string_view seed_file) {
  return present(with_suffix(dir / fs::path(std::string(seed_file)), ".vault"));
}

Result<crypto::Scalar> owned_scalar(std::string_view hex) {
  auto bytes = decode_hex_secret(hex);
  if (!bytes) return std::unexpected(types::Error(bytes.error()).context("bad scalar hex"));
  if (bytes->size() != 32) return std::unexpected(types::Error("scalar must be 32 bytes"));
  auto s = crypto::Scalar::from_canonical(std::span<const uint8_t, 32>(bytes->data(), 32));
  if (!s) return std::unexpected(types::Error("non-canonical scalar in wallet file"));
  return *s;
}

std::string short_text(std::string_view text) {
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < 12; ++chars) {
    const size_t len = types::utf8_sequence_length(text.substr(end));
    end += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

Wallet::Wallet(fs::path seed_path, fs::path db_path, WalletFile file, std::unique_ptr<crypto::WalletKeys> keys,
               types::NetworkId network, storage::Env& env, std::unique_ptr<detail::LockState> lock)
    : seed_path_(std::move(seed_path)),
      db_path_(std::move(db_path)),
      file_(std::move(file)),
      keys_(std::move(keys)),
      network_(network),
      env_(&env),
      lock_(std::move(lock)) {}

Wallet::Wallet(Wallet&&) noexcept = default;
Wallet& Wallet::operator=(Wallet&&) noexcept = default;
Wallet::~Wallet() { file_.wipe(); }

Result<Wallet> Wallet::open_at(const fs::path& data_dir, types::NetworkId network, std::string_view seed_file,
                               storage::Env& env) {
  auto vault = vault_required(data_dir, seed_file);
  if (!vault) return std::unexpected(vault.error());
  if (*vault)
    return std::unexpected(types::Error(
        "Encrypted wallet or interrupted vault migration found. Open the vault; plaintext fallback and "
        "replacement seeds are disabled."));
  {
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) {
      auto made = make_private_dirs(data_dir, "--datadir");
      if (!made) return std::unexpected(made.error());
    }
  }
  const fs::path seed_path = data_dir / fs::path(std::string(seed_file));
  const fs::path db_path = with_suffix(seed_path, ".outputs.json");
  const fs::path tmp_path = with_suffix(db_path, ".tmp");

  // The lock lies beside the seed, so a seed name with folders needs them first.
  if (const fs::path parent = seed_path.parent_path(); !parent.empty()) {
    auto made = make_private_dirs(parent, "--seed-file");
    if (!made) return std::unexpected(made.error());
  }
  auto lock_state = std::make_unique<detail::LockState>();
  lock_state->path = with_suffix(seed_path, ".lock");
  // Under the lock, a temporary can only be a save that a killed run left unfinished.
  auto taken = take_lock(*lock_state);
  std::optional<WalletLock> held;
  if (taken) {
    held.emplace(std::move(*taken));
  } else {
    // A folder this user cannot write (read-only media) still opens for reading: no run
    // can change the database there. Its first save reports the failure.
    const int e = lock_state->open_errno;
    if (e != EROFS && e != EACCES && e != EPERM) return std::unexpected(taken.error());
  }

  auto seed_present = present(seed_path);
  if (!seed_present) return std::unexpected(seed_present.error());
  auto db_present = present(db_path);
  if (!db_present) return std::unexpected(db_present.error());
  if (*db_present && !*seed_present)
    return std::unexpected(types::Error(
        "Wallet database exists but its seed is missing. Preserve the database and recover the original seed; "
        "no replacement seed was created."));
  auto tmp_present = present(tmp_path);
  if (!tmp_present) return std::unexpected(tmp_present.error());

  std::optional<WalletFile> read;
  std::vector<std::string> notices;
  if (*tmp_present) {
    const std::string tmp_shown = storage::display_path(tmp_path);
    const std::string db_shown = storage::display_path(db_path);
    if (!*db_present)
      return std::unexpected(types::Error(fmt::format(
          "Unfinished wallet database save found: {} has no database beside it. Keep {}: it may be the only copy "
          "of this wallet's records. Once it reads as a wallet database, rename it to {} and open the wallet again.",
          tmp_shown, tmp_shown, db_shown)));
    auto db = read_database(env, db_path);
    if (!db)
      return std::unexpected(types::Error(db.error()).context(fmt::format(
          "Unfinished wallet database save found, and {} does not read as a wallet database. Preserve both {} and "
          "{} and resolve the interrupted save before opening the wallet.",
          db_shown, db_shown, tmp_shown)));
    // The rename is a save's commit point: beside a database that reads, the temporary
    // holds a newer state that was never committed. It is kept, under a name that says so.
    auto aside = aside_name(db_path);
    if (!aside) return std::unexpected(aside.error());
    if (auto moved = env.rename(tmp_path, *aside); !moved)
      return std::unexpected(step_error("renaming", tmp_path, moved.error().value()));
    notices.push_back(fmt::format(
        "WARN unfinished wallet database save set aside: {} is now {}; {} is the last completed save and was opened",
        tmp_shown, storage::display_path(*aside), db_shown));
    read = std::move(*db);
  }

  auto seed = *seed_present ? read_seed(env, seed_path) : create_seed(env, seed_path);
  if (!seed) return std::unexpected(seed.error());
  auto keys = std::make_unique<crypto::WalletKeys>(crypto::WalletKeys::from_seed(seed->span()));

  WalletFile file;
  if (read) {
    file = std::move(*read);
  } else if (*db_present) {
    auto db = read_database(env, db_path);
    if (!db)
      return std::unexpected(types::Error(db.error()).context(fmt::format(
          "cannot open the wallet database {}; restore it from its backup, or move it aside and run sync to rebuild "
          "it from the seed (sent payments and receipts are kept only in it)",
          storage::display_path(db_path))));
    file = std::move(*db);
  }
  if (auto refusal = file.swap_journal.check()) return std::unexpected(types::Error(*refusal));

  Wallet wallet(seed_path, db_path, std::move(file), std::move(keys), network, env, std::move(lock_state));
  wallet.notices_ = std::move(notices);
  Result<void> saved;
  if (*db_present) {
    wallet.remember_database();
  } else {
    saved = wallet.save();
  }
  held.reset();  // before the wallet that owns the lock's state can go
  if (!saved) return std::unexpected(saved.error());
  return wallet;
}

void Wallet::remember_database() {
  struct stat st {};
  seen_ = ::stat(db_path_.c_str(), &st) == 0 ? identity(st) : std::array<int64_t, 5>{};
}

Result<void> Wallet::reload_if_replaced() {
  struct stat st {};
  if (::stat(db_path_.c_str(), &st) != 0) return std::unexpected(step_error("reading", db_path_, errno));
  if (identity(st) == seen_) return {};
  auto db = read_database(*env_, db_path_);
  if (!db) return std::unexpected(db.error());
  if (auto refusal = db->swap_journal.check()) return std::unexpected(types::Error(*refusal));
  file_.wipe();
  file_ = std::move(*db);
  seen_ = identity(st);
  return {};
}

Result<WalletLock> Wallet::lock() {
  auto guard = take_lock(*lock_);
  if (!guard) return guard;
  if (lock_->depth == 1) {
    if (auto fresh = reload_if_replaced(); !fresh) return std::unexpected(fresh.error());
  }
  return guard;
}

Result<void> Wallet::save() {
  if (!persistent_) return {};
  const fs::path parent = seed_path_.parent_path();
  if (parent.empty()) return std::unexpected(types::Error("wallet folder unavailable"));
  const fs::path name = seed_path_.filename();
  const std::string name_text = name.string();
  if (name_text.empty() || name_text == "." || name_text == ".." || !types::is_valid_utf8(name_text))
    return std::unexpected(types::Error("invalid wallet seed filename"));
  auto vault = vault_required(parent, name_text);
  if (!vault) return std::unexpected(vault.error());
  if (*vault) return std::unexpected(types::Error("Vault migration has started; writing legacy plaintext is disabled."));

  // Saves never interleave: a second run's rename cannot land between this one's steps.
  auto guard = take_lock(*lock_);
  if (!guard) return std::unexpected(guard.error());
  auto written = database_text(file_);
  if (!written) {
    return std::unexpected(types::Error(fmt::format(
        "refusing to save {}: a text in it is not valid UTF-8, and the wallet could not be opened again; nothing "
        "was written",
        storage::display_path(db_path_))));
  }
  std::string text = std::move(*written);
  const fs::path tmp = storage::temp_sibling(db_path_);
  auto result = [&]() -> Result<void> {
    // Secret mode: written from `text` itself, which is wiped below. A failed save keeps
    // its temporary, which the next open sets aside as an unfinished save.
    const storage::ReplaceOptions options{.secret = true, .keep_temp_on_failure = true};
    auto replaced = storage::atomic_replace(
        *env_, db_path_, [&](storage::WritableFile& out) { return out.append(types::as_bytes(text)); }, options);
    if (!replaced) {
      const int err = replaced.error().error.value();
      switch (replaced.error().step) {
        case storage::ReplaceStep::Open: return std::unexpected(step_error("creating", tmp, err));
        case storage::ReplaceStep::Write: return std::unexpected(step_error("writing", tmp, err));
        case storage::ReplaceStep::Sync:
        case storage::ReplaceStep::Close: return std::unexpected(step_error("synchronising", tmp, err));
        case storage::ReplaceStep::Rename:
          return std::unexpected(types::Error(fmt::format("renaming {} to {}: {}", storage::display_path(tmp),
                                                   storage::display_path(db_path_), replaced.error().error.message())));
        // A send is submitted only after this returns, so the new name must be durable too.
        case storage::ReplaceStep::SyncDir: return std::unexpected(step_error("synchronising the folder", parent, err));
      }
    }
    (void)env_->set_mode(db_path_, 0600);
    remember_database();
    return {};
  }();
  wipe_string(text);
  return result;
}

Result<void> Wallet::reset_scan() {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  if (!file_.swap_journal.records.empty())
    return std::unexpected(
        types::Error("Swap recovery records exist; reconcile them before resetting wallet state. Nothing was changed."));
  std::vector<HistoryEntry> kept;
  for (HistoryEntry& h : file_.history) {
    if (h.direction != Direction::Sent) continue;
    h.height.reset();
    kept.push_back(std::move(h));
  }
  file_.history = std::move(kept);
  file_.outputs.clear();
  file_.reserved.clear();
  file_.scanned_tip.clear();
  file_.swap_journal = swap_journal::Journal{};
  file_.scanned_to = file_.birth_height;
  return save();
}

std::string Wallet::address_string() const { return keys_->address().encode(); }

std::string Wallet::view_key_string() const {
  auto scalar = keys_->scan_secret().to_bytes();
  const auto spend_public = crypto::mul_base(keys_->spend_secret()).encode();
  std::string out = "qrview1" + types::to_hex(scalar) + types::to_hex(spend_public);
  types::secure_wipe(scalar.data(), scalar.size());
  return out;
}

uint64_t Wallet::balance() const {
  const auto held = pending_input_commits();
  uint64_t sum = 0;
  for (const OwnedOutput& o : file_.outputs) {
    // An edited database may hold any values; the sum stops at the top.
    if (!o.spent && !held.contains(o.commit) && __builtin_add_overflow(sum, o.value, &sum)) sum = UINT64_MAX;
  }
  return sum;
}

uint64_t Wallet::spendable_count() const {
  const auto held = pending_input_commits();
  uint64_t n = 0;
  for (const OwnedOutput& o : file_.outputs)
    if (!o.spent && !held.contains(o.commit)) ++n;
  return n;
}

}  // namespace quintaros::wallet
