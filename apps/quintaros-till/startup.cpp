/*
 * Decides whether a till command may run, and gathers what it needs if so. start_up takes the
 * network name and two paths through a chain of checks, each of which returns an error or lets the
 * next one begin, and ends with a Till holding the paths, the view key and its address. The chain
 * runs from checks that only read to the one step that may write, so a refusal before that step
 * leaves the disk as it was. The key text passes from the file through a wiping holder into
 * parse_view_key.
 */
#include "quintaros-till/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "quintaros-till/private_file.h"
#include "wallet/text.h"

namespace quintaros::till_app {

namespace {

std::unexpected<types::Error> fail(std::string_view text) { return std::unexpected(types::Error(std::string(text))); }

constexpr std::string_view kViewKeyPrefix = "qrview1";

// Wipes the key text on every way out of the start-up.
struct WipedText {
  // Copying is deleted below so that no second holder of the text can arise; the destructor wipes
  // just this string.
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wallet::wipe_string(text); }
};

// lstat looks at the path itself, so a symbolic link to a directory is refused as not being one.
// The mask 0022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves
// 0020 and is refused.
std::expected<void, types::Error> check_directory(const std::filesystem::path& dir) {
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(msg::kNotTillDirectory);
  if (st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) return fail(msg::kTillDirectoryAccess);
  return {};
}

// The content must match to the byte: "devnet" without its line feed is refused like any other
// text. A marker that is absent gives the system error of open instead of kMissingMarker.
std::expected<void, types::Error> check_marker(const std::filesystem::path& dir) {
  const std::filesystem::path marker = dir / kMarkerName;
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  OpenFile file(fd);
  auto text = file.read_text();
  if (!text) return std::unexpected(text.error());
  if (*text != kMarkerContent) return fail(msg::kMissingMarker);
  return {};
}

// Creates the folder if needed, then judges what stands at the path. The first look follows links
// and the second does not, so a link to a directory skips mkdir and is then refused by the S_ISDIR
// test.
std::expected<void, types::Error> ensure_invoices(const std::filesystem::path& invoices) {
  struct ::stat st {};
  // Owner-only whatever the umask: the till directory admits no other writer, and an
  // invoices folder that a loose umask left group-writable would let others remove or
  // plant invoices.
  if (::stat(invoices.c_str(), &st) != 0 && ::mkdir(invoices.c_str(), 0700) != 0)
    return std::unexpected(system_error(errno));
  if (::lstat(invoices.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(msg::kInvalidInvoiceDirectory);
  return {};
}

}  // namespace

// The work goes from cheap to strict: trim, prefix, hex, length, then the two halves. The 128
// digits decode to 64 bytes, of which 0 to 31 are the view scalar and 32 to 63 the spend key.
std::expected<crypto::ViewKey, types::Error> parse_view_key(std::string_view text) {
  std::string_view key = wallet::trim_white_space(text);
  if (!key.starts_with(kViewKeyPrefix)) return fail(msg::kInvalidViewKey);
  key.remove_prefix(kViewKeyPrefix.size());
  auto bytes = wallet::decode_hex_secret(key);
  if (!bytes || bytes->size() != 64) return fail(msg::kInvalidViewKey);
  // A scalar has one accepted encoding; 32 bytes that are not in canonical form are refused, not
  // reduced.
  auto scan = crypto::Scalar::from_canonical(std::span<const uint8_t, 32>(bytes->data(), 32));
  if (!scan) return fail(msg::kInvalidViewKey);
  std::array<uint8_t, 32> spend{};
  std::copy_n(bytes->data() + 32, 32, spend.begin());
  // The view public key is computed from a canonical scalar and is always a point; the
  // spend key arrives as bytes and must decode.
  if (!crypto::Point::decode(spend)) {
    // This return comes after the secret was decoded, so it needs its own wipe.
    scan->wipe();
    return fail(msg::kInvalidViewKeyPoints);
  }
  crypto::ViewKey view_key(*scan, spend);
  scan->wipe();  // the key holds its own copy
  return view_key;
}

std::expected<Till, types::Error> start_up(std::string_view network, const std::filesystem::path& datadir,
                                    const std::filesystem::path& view_key_file) {
  if (network != "devnet") return fail(msg::kDevnetOnly);
  // Each refusal keeps its own text as the cause; the headline names the file and what
  // to do about it.
  const std::string dir = datadir.string();
  if (auto r = check_directory(datadir); !r)
    return std::unexpected(std::move(r.error())
                               .context(fmt::format("cannot use {} as the till directory (--datadir); create it for "
                                                    "the till alone with: mkdir -m 700 {}",
                                                    dir, dir)));
  if (auto r = check_marker(datadir); !r) {
    const std::string marker = (datadir / kMarkerName).string();
    return std::unexpected(std::move(r.error())
                               .context(fmt::format("the till directory has no Devnet marker {}; create it with: "
                                                    "printf 'devnet\\n' > {}",
                                                    marker, marker)));
  }

  // Declared outside the block below so that the text outlives the file object, which is gone
  // before the key is parsed.
  WipedText key_text;
  {
    const std::string key_path = view_key_file.string();
    auto file = regular_private(view_key_file, kViewKeyFileLimit);
    // This refusal is recognised by its message alone, so the comparison has to come before
    // context() is added, and regular_private must go on returning exactly this text.
    if (!file && file.error().message() == msg::kNotOwnerOnly)
      return std::unexpected(std::move(file.error())
                                 .context(fmt::format("the view key file {} may be read by others or has another "
                                                      "link; keep one copy and run: chmod 600 {}",
                                                      key_path, key_path)));
    if (!file)
      return std::unexpected(std::move(file.error())
                                 .context(fmt::format("cannot read the view key file {} (--view-key-file); save the "
                                                      "key that `quintaros-wallet export-view-key` prints there, "
                                                      "then run: chmod 600 {}",
                                                      key_path, key_path)));
    auto text = file->read_text();
    if (!text) return std::unexpected(text.error());
    // Moving hands over the buffer of a text as long as a key instead of copying it, so that the
    // wipe reaches it.
    key_text.text = std::move(*text);
  }
  auto key = parse_view_key(key_text.text);
  if (!key) return std::unexpected(key.error());

  // The folder comes last because it is the one thing created here: a bad marker or key must not
  // leave it behind.
  const std::filesystem::path invoices = datadir / kInvoicesName;
  if (auto r = ensure_invoices(invoices); !r) return std::unexpected(r.error());
  // The address has to be taken before the next line moves the key away.
  crypto::Address address = key->address();
  return Till{datadir, invoices, std::move(*key), address};
}

}  // namespace quintaros::till_app
