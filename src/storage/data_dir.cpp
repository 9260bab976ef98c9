#include "storage/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quintaros::storage {

std::filesystem::path default_data_dir_from(types::NetworkId network, std::optional<std::string_view> home_env,
                                            std::optional<std::string_view> account_home) {
  std::filesystem::path base = ".";
  if (home_env && !home_env->empty()) {
    base = std::filesystem::path(*home_env) / "Library/Application Support";
  } else if (account_home && !account_home->empty()) {
    base = std::filesystem::path(*account_home) / "Library/Application Support";
  }
  return base / "quintaros" / std::string(types::name(network)) / "q8";
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t valid_sequence(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const size_t len = valid_sequence(rest);
    if (len == 0) {
      out += "\uFFFD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    }
  }
  return out;
}

std::optional<std::string> account_home_dir() {
  long recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(recommended > 0 ? static_cast<size_t>(recommended) : 512);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The recommendation is only a hint; a long entry needs a larger buffer.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::filesystem::path default_data_dir(types::NetworkId network) {
  const char* home = std::getenv("HOME");
  std::optional<std::string_view> home_env;
  if (home != nullptr) home_env = home;
  if (home_env && !home_env->empty()) return default_data_dir_from(network, home_env, std::nullopt);
  const auto account = account_home_dir();
  return default_data_dir_from(network, home_env, account ? std::optional<std::string_view>(*account) : std::nullopt);
}

}  // namespace quintaros::storage
