// service and selfhost: configuration files written to a new file for the operator to
// review and install by hand. Every value that reaches the file is checked first, and
// values the target format would need to quote are refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "consensus/params.h"
#include "quintaros-tendwell/commands.h"
#include "storage/data_dir.h"

namespace quintaros::tendwell_app {

namespace {

namespace fs = std::filesystem;

// Entries carry no trailing slash, because in_system_dir() looks for the slash right after the
// matched prefix. "/private/etc" is listed beside "/etc" because macOS keeps the real directory
// there and makes /etc a link to it.
constexpr std::string_view kSystemDirs[] = {"/etc",  "/usr",    "/lib",    "/lib64",       "/bin",            "/sbin",
                                            "/boot", "/Library", "/System", "/private/etc", "/var/lib/systemd"};

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};
// selfhost_text() prints each value between double quotes, so a value must not contain a double
// quote itself; the policy keywords use single quotes. 'wasm-unsafe-eval' lets the page compile
// WebAssembly without allowing eval() of script, and connect-src 'self' limits its requests to the
// host that also serves /wallet-api. The max-age of 31536000 seconds is 365 days.
constexpr SecurityHeader kHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
     "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'; object-src "
     "'none'; upgrade-insecure-requests"},
    {"Strict-Transport-Security", "max-age=31536000"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy",
     "accelerometer=(), camera=(), geolocation=(), gyroscope=(), magnetometer=(), microphone=(), payment=(), usb=(), "
     "interest-cohort=()"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

// The code points of a valid UTF-8 text (display forms always are).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and the mask on the next line drops its length
    // bits. For "é", bytes C3 A9, len is 2 and cp starts as 3; the next byte adds its low six
    // bits, (3 << 6) | 0x29 = 0xE9.
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    // The i + k bound keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Takes decoded code points, not bytes: the second byte of "É" (C3 89) would fall into the 0x7f to
// 0x9f range, while the character itself is 0xC9 and passes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Accepts an absolute path that can stand unquoted in the generated file. The character check
// applies to both formats; the space check only to systemd, since the launchd list gives each
// argument its own <string> element. The label names the offending option in the message.
std::expected<void, types::Error> check_service_path(std::string_view label, const fs::path& p, bool systemd) {
  const std::string shown = storage::display_path(p);
  if (shown.empty() || shown.front() != '/') {
    return std::unexpected(types::Error(fmt::format("{} must be an absolute path; a service does not start in your shell's directory", label)));
  }
  for (char32_t c : code_points(shown)) {
    // In a unit file '%' starts a specifier and '$' a variable in ExecStart, so either could make
    // systemd run something other than the path shown; quotes and backslashes change how the line
    // is split.
    if (is_control(c) || c == '"' || c == '$' || c == '%' || c == '\'' || c == '\\') {
      return std::unexpected(types::Error(fmt::format("{} contains a character that would need quoting in a unit file; choose a plain path", label)));
    }
  }
  if (systemd) {
    for (char32_t c : code_points(shown)) {
      if (is_unicode_space(c)) {
        return std::unexpected(types::Error(fmt::format(
            "{} contains a space, which systemd would split into two arguments. Use a path without spaces, or a symlink to one.",
            label)));
      }
    }
  }
  return {};
}

// Covers text between tags only, where these three characters are enough. Quotes pass through
// unchanged, so the result must not be placed in an attribute value.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Accepts a lower-case DNS name of at least two labels, within the DNS limits of 253 characters in
// all and 63 per label. Port, scheme, wildcard and upper case are refused because ':', '/', '*'
// and 'A' to 'Z' are not in the allowed set.
bool plain_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  // The test is <= so that a trailing dot is caught: for "a.b." the last step sets start to 4, the
  // size, and the empty label found there is refused. With < the loop would end and accept the
  // name.
  while (start <= host.size()) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool in_system_dir(std::string_view shown) {
  for (std::string_view sys : kSystemDirs) {
    // Matches whole path components: "/etc" and "/etc/x" match, "/etcetera" does not, because its
    // character after the prefix is 'e' and not '/'.
    if (shown == sys || (shown.starts_with(sys) && shown.size() > sys.size() && shown[sys.size()] == '/')) return true;
  }
  return false;
}

// The target with the symbolic links of its existing parent followed: "/tmp/l/q" with
// l -> /etc is /etc/q. Empty when the parent cannot be resolved.
fs::path resolved_target(const fs::path& absolute) {
  // Only the parent is resolved and the file name is put back as given. weakly_canonical() accepts
  // a parent whose last parts do not exist yet, so an error here means something else went wrong,
  // such as a loop of links.
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return {};
  return (parent / absolute.filename()).lexically_normal();
}

}  // namespace

// Joins a relative path to the current directory and removes "." and ".." by text alone, without
// following links. If the current directory cannot be read, the result stays relative.
fs::path absolute_target(const fs::path& path) {
  fs::path full = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) full = cwd / path;
  }
  return full.lexically_normal();
}

// Creates the file and writes all the bytes, or returns an error; an existing file is never
// replaced. The directory checks come before open(), so a refused path leaves nothing on disk.
std::expected<void, types::Error> write_new_file(const fs::path& path, std::string_view bytes) {
  if (path.empty() || !path.is_absolute()) {
    // Only a relative path is refused for "..", compared by whole component, so "a..b" is fine. An
    // absolute path may contain it, because the normalised form is checked below.
    for (const auto& part : path) {
      if (part == "..") return std::unexpected(types::Error("refusing a path that climbs out with '..'"));
    }
  }
  // The text given is not enough: "//etc/x", "/./etc/x" and "/tmp/../etc/x" all reach /etc.
  const fs::path absolute = absolute_target(path);
  // Each form catches what another misses: the normalised one "/tmp/../etc/x", the resolved one a
  // link into a system directory, and the path as typed one that merely passes through, such as
  // "/etc/../tmp/x", which is refused too.
  for (const fs::path& form : {absolute, resolved_target(absolute), path}) {
    const std::string shown = storage::display_path(form);
    if (in_system_dir(shown)) {
      return std::unexpected(types::Error(fmt::format(
          "refusing to write into {}. Write the file somewhere you own, read it, then copy it into place yourself.", shown)));
    }
  }
  const std::string shown = storage::display_path(path);
  // O_CREAT with O_EXCL makes the existence test and the creation one step, and also fails when
  // the last component is a symbolic link. The mode 0666 is narrowed by the operator's umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(types::Error(std::error_code(errno, std::system_category()).message())
                               .context(fmt::format("{} already exists or cannot be created; nothing was overwritten", shown)));
  }
  // write() may take fewer bytes than asked, so the loop goes on from done until all are written.
  // An interrupted call is repeated without moving done.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close() can change it. A return of 0 sets no errno, so EIO stands in
      // for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(types::Error(std::error_code(err, std::system_category()).message()));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not returned before this
  // check.
  if (::close(fd) != 0) return std::unexpected(types::Error(std::error_code(errno, std::system_category()).message()));
  return {};
}

// Builds the whole file as text and checks nothing itself: service_command() must have passed the
// paths, account and port first. The systemd branch returns early; what follows it is the launchd
// form of the same node command, where the account is not used.
std::string service_text(types::NetworkId network, const Service& a) {
  const std::string_view net = types::name(network);
  const unsigned p2p = consensus::params_for(network).p2p_port;
  const unsigned rpc = consensus::params_for(network).rpc_port;
  const std::string listen = fmt::format("{}:{}", a.is_public ? "0.0.0.0" : "127.0.0.1", p2p);
  const std::string binary = storage::display_path(a.binary);
  const std::string datadir = storage::display_path(a.datadir);
  std::string s;
  if (a.kind == Kind::Systemd) {
    const std::string account = a.user.value_or("quintaros");
    const std::string light = a.light_port ? fmt::format(" --mobile-listen 127.0.0.1:{}", *a.light_port) : "";
    // systemd creates a data directory under /var/lib itself, owned by the account.
    constexpr std::string_view kStateRoot = "/var/lib/";
    // Finds the directory's name below /var/lib: "/var/lib/quintaros/" loses its slash and gives
    // "quintaros", while "/srv/node" and "/var/lib" itself give an empty text. Empty means the
    // operator must create the directory, so both the install line and the ReadWritePaths line
    // depend on it.
    std::string state = storage::display_path(a.datadir.lexically_normal());
    while (state.size() > 1 && state.back() == '/') state.pop_back();
    state = state.starts_with(kStateRoot) && state.size() > kStateRoot.size() ? state.substr(kStateRoot.size()) : "";
    s += fmt::format("# Generated by quintaros-tendwell for {}. Review, then install yourself:\n", net);
    s += fmt::format("#   sudo useradd --system --user-group --no-create-home --shell /usr/sbin/nologin {}\n", account);
    if (state.empty()) s += fmt::format("#   sudo install -d -m 0700 -o {0} -g {0} {1}\n", account, datadir);
    s += fmt::format("#   sudo cp {} /etc/systemd/system/quintaros-{}.service\n", storage::display_path(absolute_target(a.out)), net);
    s += fmt::format("#   sudo systemctl daemon-reload && sudo systemctl enable --now quintaros-{}\n", net);
    s += "[Unit]\n";
    s += fmt::format("Description=QUINTAROSCOIN node ({})\n", net);
    // After= only sets the order; Wants= is what pulls the target into the boot, so both are
    // needed.
    s += "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=simple\n";
    s += fmt::format("User={}\nGroup={}\n", account, account);
    s += fmt::format("ExecStart={} --network {} --datadir {} run --listen {} --rpc-listen 127.0.0.1:{}{}\n", binary, net,
                     datadir, listen, rpc, light);
    // ProtectSystem=strict mounts the file system read-only for the service, so the node could not
    // write its data without the ReadWritePaths or StateDirectory line that follows.
    s += "Restart=always\nRestartSec=30\nNoNewPrivileges=true\nPrivateTmp=true\nPrivateDevices=true\n"
         "ProtectSystem=strict\nProtectHome=true\n";
    // A state directory is writable of itself; a path that does not exist would fail the start.
    if (state.empty()) s += fmt::format("ReadWritePaths={}\n", datadir);
    else s += fmt::format("StateDirectory={}\nStateDirectoryMode=0700\n", state);
    s += "UMask=0077\n";
    s += "\n[Install]\nWantedBy=multi-user.target\n";
    return s;
  }
  // One label serves as the Label key and as the plist's file name in the install lines, for
  // example "org.quintaros.node.mainnet".
  const std::string label = fmt::format("{}.node.{}", kLaunchdPrefix, net);
  // Only the two paths come from the operator as free text, so only they are escaped; the other
  // inserted values are fixed texts, network names and numbers.
  const std::string bin = xml_escape(binary);
  const std::string dir = xml_escape(datadir);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt::format("<!-- Generated by quintaros-tendwell for {}. Review, then install yourself:\n", net);
  s += fmt::format("     cp {}.plist ~/Library/LaunchAgents/\n", label);
  s += fmt::format("     launchctl load ~/Library/LaunchAgents/{}.plist -->\n", label);
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n<dict>\n";
  s += fmt::format("  <key>Label</key><string>{}</string>\n", label);
  // One element per argument, in the same order as ExecStart above; an option added to one format
  // has to be added to the other.
  s += "  <key>ProgramArguments</key>\n  <array>\n";
  s += fmt::format("    <string>{}</string>\n", bin);
  s += fmt::format("    <string>--network</string><string>{}</string>\n", net);
  s += fmt::format("    <string>--datadir</string><string>{}</string>\n", dir);
  s += "    <string>run</string>\n";
  s += fmt::format("    <string>--listen</string><string>{}</string>\n", listen);
  s += fmt::format("    <string>--rpc-listen</string><string>127.0.0.1:{}</string>\n", rpc);
  if (a.light_port) s += fmt::format("    <string>--mobile-listen</string><string>127.0.0.1:{}</string>\n", *a.light_port);
  s += "  </array>\n  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n";
  // Starts at most once every 30 seconds, matching RestartSec=30 in the unit.
  s += "  <key>ThrottleInterval</key><integer>30</integer>\n";
  s += fmt::format("  <key>StandardOutPath</key><string>{}/node.log</string>\n", dir);
  s += fmt::format("  <key>StandardErrorPath</key><string>{}/node.log</string>\n", dir);
  s += "</dict>\n</plist>\n";
  return s;
}

// Checks every path, account and port rule before service_text() runs, so a refused value creates
// no file.
std::expected<int, types::Error> service_command(types::NetworkId network, const Service& a) {
  const bool systemd = a.kind == Kind::Systemd;
  if (auto r = check_service_path("binary", a.binary, systemd); !r) return std::unexpected(r.error());
  if (auto r = check_service_path("datadir", a.datadir, systemd); !r) return std::unexpected(r.error());
  if (a.user) {
    bool plain = !a.user->empty() && *a.user != "root";
    // The name goes into User=, Group= and the shell lines of the header, so only letters, digits,
    // '-' and '_' pass. "root" and an empty name are refused; no name at all means the default
    // account.
    for (char c : *a.user)
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!plain) return std::unexpected(types::Error(fmt::format("service user must be a plain unprivileged account name, not '{}'", *a.user)));
  }
  // The type already caps the port at 65535, so only 0 is left to refuse.
  if (a.light_port && *a.light_port == 0) return std::unexpected(types::Error("light API port must be between 1 and 65535"));
  if (auto r = write_new_file(a.out, service_text(network, a)); !r) return std::unexpected(r.error());
  fmt::print("wrote {}. Read it, then install it yourself using the lines at its top.\n", storage::display_path(a.out));
  return 0;
}

std::string selfhost_text(const Selfhost& a) {
  std::string s;
  s += "# Generated by quintaros-tendwell. Review, then install yourself, e.g.\n";
  s += "#   sudo cp Caddyfile /etc/caddy/Caddyfile && sudo systemctl reload caddy\n";
  s += fmt::format("# The node must run with --mobile-listen 127.0.0.1:{} (see docs/MY-NODE.md).\n", a.light_port);
  s += "# Your node sees your visitors' IP addresses and the transactions they send.\n";
  s += "# It never sees keys: they stay in the browser.\n";
  s += fmt::format("{} {{\n", a.domain);
  s += "\tencode zstd gzip\n\theader {\n";
  for (const auto& h : kHeaders) s += fmt::format("\t\t{} \"{}\"\n", h.name, h.value);
  s += "\t\t-Server\n\t}\n\n";
  // A request runs just one of the handle blocks: a POST to /wallet-api goes to the node, another
  // method on that path gets 405, and other paths are served as files from the wallet directory.
  s += "\t@api {\n\t\tpath /wallet-api\n\t\tmethod POST\n\t}\n";
  s += "\thandle @api {\n\t\theader Cache-Control no-store\n\t\trequest_body {\n\t\t\tmax_size 512KB\n\t\t}\n";
  s += "\t\t# Caddy replaces any X-Forwarded-For a visitor sends with their real\n";
  s += "\t\t# address; the node trusts that header only from loopback, so each\n";
  s += "\t\t# visitor gets their own rate-limit budget.\n";
  s += fmt::format("\t\treverse_proxy 127.0.0.1:{}\n\t}}\n", a.light_port);
  s += "\thandle /wallet-api {\n\t\trespond 405\n\t}\n\n";
  // Doubled braces print as single ones; the last one closes the site block opened by the domain
  // line.
  s += fmt::format("\thandle {{\n\t\troot * {}\n\t\tfile_server\n\t}}\n}}\n", storage::display_path(a.wallet_dir));
  return s;
}

std::expected<int, types::Error> selfhost_command(const Selfhost& a) {
  if (!plain_hostname(a.domain)) {
    return std::unexpected(types::Error(fmt::format("'{}' is not a plain lowercase hostname such as {}", a.domain, kExampleHost)));
  }
  if (a.domain.ends_with(kProjectDomain)) {
    return std::unexpected(types::Error(fmt::format("this is for your own domain; {} is already served", kProjectDomain)));
  }
  const std::string dir = storage::display_path(a.wallet_dir);
  if (dir.empty() || dir.front() != '/') return std::unexpected(types::Error("wallet directory must be an absolute path"));
  // In a Caddyfile white space ends an argument, '#' can start a comment and braces mark blocks
  // and placeholders. The path is written unquoted after "root *", so such characters are refused.
  for (char32_t c : code_points(dir)) {
    if (is_control(c) || is_unicode_space(c) || c == '"' || c == '#' || c == '$' || c == '\'' || c == '\\' || c == '{' || c == '}') {
      return std::unexpected(types::Error("wallet directory contains a character Caddy would need quoted; choose a plain path"));
    }
  }
  if (a.light_port == 0) return std::unexpected(types::Error("light API port must be between 1 and 65535"));
  if (auto r = write_new_file(a.out, selfhost_text(a)); !r) return std::unexpected(r.error());
  fmt::print("wrote {}. Read it, then install it yourself; docs/MY-NODE.md explains what your node will see.\n",
             storage::display_path(a.out));
  return 0;
}

}  // namespace quintaros::tendwell_app
