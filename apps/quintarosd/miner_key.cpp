#include "quintarosd/miner_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "crypto/random.h"
#include "quintarosd/cli.h"
#include "storage/data_dir.h"
#include "storage/secret_file.h"
#include "types/fatal.h"
#include "types/utf8.h"

namespace quintaros::quintarosd_app {

namespace {

types::Error os_error(int err) { return types::Error(std::error_code(err, std::system_category()).message()); }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the character it names (U+0000..U+00FF) in single quotes, escaped the way
// the error texts of the hex decoder show characters.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

}  // namespace

std::filesystem::path resolve_miner_seed_path(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& miner_seed) {
  if (miner_seed.string().starts_with('/')) return miner_seed;
  return data_dir / miner_seed;
}

// The seed has a decoder of its own rather than types::decode_hex_text, whose texts it
// shares in words but not in one case: here the first bad byte shows as the character
// U+0000..U+00FF of that byte, so "é" reads as 'Ã' (its first byte), where
// decode_hex_text shows a whole UTF-8 sequence. That is the seed's stated form; folding
// the two together would change it.
std::expected<MinerSeed, types::Error> parse_miner_seed(std::string_view text) {
  const std::string_view digits = types::trim_white_space(text);
  if (digits.size() % 2 != 0) return std::unexpected(types::Error("Odd number of digits"));
  for (size_t i = 0; i < digits.size(); ++i) {
    const auto c = static_cast<unsigned char>(digits[i]);
    if (hex_value(c) < 0) return std::unexpected(types::Error(fmt::format("Invalid character {} at position {}", quoted_char(c), i)));
  }
  if (digits.size() != 2 * MinerSeed::size()) return std::unexpected(types::Error("miner seed must be 32 bytes hex"));
  MinerSeed seed;
  for (size_t i = 0; i < MinerSeed::size(); ++i) {
    seed.data()[i] = static_cast<uint8_t>(hex_value(static_cast<unsigned char>(digits[2 * i])) << 4 |
                                          hex_value(static_cast<unsigned char>(digits[2 * i + 1])));
  }
  return seed;
}

std::expected<LoadedSeed, types::Error> load_or_create_miner_seed(storage::Env& files, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A pipe at the path reads as empty instead of hanging.
    auto content = storage::read_secret_file(files, path);
    if (!content) return std::unexpected(os_error(content.error().value()));
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (!types::is_valid_utf8(text)) return std::unexpected(types::Error("stream did not contain valid UTF-8"));
    auto seed = parse_miner_seed(text);
    if (!seed) return std::unexpected(seed.error());
    return LoadedSeed{*seed, false};
  }
  // Anything but "no such file" (a permission problem, a file where a directory should
  // be, a flaky disk) might hide a seed that pays this miner: never write over it.
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  // A dangling link reads as absent, but nothing can be created through it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    return std::unexpected(types::Error(fmt::format(
        "miner seed {} is a symbolic link to {}, which does not exist; remove the link or point it at the seed file",
        storage::display_path(path), storage::display_path(target))));
  }

  // The folders come first, with default permissions: the seed file itself is what
  // is private, and a folder the user named keeps the mode any other folder gets.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(types::Error(ec.message()));
  }

  LoadedSeed fresh;
  if (!crypto::system_random(fresh.seed.span())) types::fatal("Error: the system random source failed");
  fresh.created = true;

  std::string hex;
  hex.reserve(2 * MinerSeed::size());
  constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : fresh.seed.array()) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  auto written = storage::write_secret_file(
      files, path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()));
  types::secure_wipe(hex.data(), hex.size());
  if (!written) return std::unexpected(types::Error(written.error().message()));
  return fresh;
}

std::expected<crypto::WalletKeys, types::Error> load_or_create_miner(storage::Env& files, const std::filesystem::path& path) {
  auto loaded = load_or_create_miner_seed(files, path);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->created) fmt::print("wrote new miner seed {} (mode 0600)\n", storage::display_path(path));
  return crypto::WalletKeys::from_seed(loaded->seed.span());
}

}  // namespace quintaros::quintarosd_app
