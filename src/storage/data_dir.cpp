/*
 * Builds the default data directory path and holds helpers that prepare paths for messages and for
 * link inspection. default_data_dir gathers the inputs, asking the password database only when
 * HOME is unset or empty, and leaves the joining to default_data_dir_from, which works from its
 * arguments alone. No directory is created or checked here.
 */
#include "storage/data_dir.h"

#include "types/utf8.h"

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

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const size_t len = types::utf8_sequence_length(rest);
    // Only one byte is dropped before decoding resumes, so a valid character right after a bad
    // byte survives: 61 FF 62 becomes "a", U+FFFD, "b".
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
  // sysconf gives -1 when it has no size to recommend; the buffer then starts at 512 bytes.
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
    // pw_dir points into buffer, which dies on return, so the text is copied.
    return std::string(found->pw_dir);
  }
}

std::filesystem::path default_data_dir(types::NetworkId network, const types::Environment& environment) {
  const std::optional<std::string> home = environment.get("HOME");
  std::optional<std::string_view> home_env;
  // home_env is only a view into home, which must outlive the calls below.
  if (home) home_env = *home;
  if (home_env && !home_env->empty()) return default_data_dir_from(network, home_env, std::nullopt);
  const auto account = account_home_dir();
  return default_data_dir_from(network, home_env, account ? std::optional<std::string_view>(*account) : std::nullopt);
}

std::filesystem::path last_name_path(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? std::filesystem::path(".") : out;
}

}  // namespace quintaros::storage
