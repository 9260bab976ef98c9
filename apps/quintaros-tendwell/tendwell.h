// quintaros-tendwell: the operator's one-shot tool beside the daemon. It diagnoses a data
// directory, asks a running node for its status, verifies downloads against a checksum
// list, writes service files for review, upgrades a legacy pruned directory and prints
// the pinned genesis.
//
// One thread, no state between runs, no configuration file. run() returns the exit
// status (0 success, 1 a check found a problem) or the error that main prints as
// "error: <message>: <cause>..." with status 2.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/parse_exit.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::tendwell_app {

inline constexpr std::string_view kProgramName = "quintaros-tendwell";
inline constexpr std::string_view kVersion = "2.0.1";
// The project's own web domain, its reversed form for the launchd label, and the example
// host name of the selfhost messages.
inline constexpr std::string_view kProjectDomain = "quintaros.org";
inline constexpr std::string_view kLaunchdPrefix = "org.quintaros";
inline constexpr std::string_view kExampleHost = "wallet.example.com";

enum class Kind { Systemd, Launchd };

struct Doctor {
  std::optional<std::filesystem::path> datadir;
};
struct Status {
  std::optional<std::string> rpc;
  uint64_t timeout_secs = 5;
};
struct Verify {
  std::filesystem::path sums;
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> file;
};
struct Service {
  Kind kind = Kind::Systemd;
  std::filesystem::path binary;
  std::filesystem::path datadir;
  std::optional<std::string> user;
  bool is_public = false;
  std::optional<uint16_t> light_port;
  std::filesystem::path out;
};
struct Selfhost {
  std::string domain;
  std::filesystem::path wallet_dir;
  uint16_t light_port = 17888;
  std::filesystem::path out;
};
struct UpgradePruned {
  std::filesystem::path datadir;
  bool force = false;
};
struct Genesis {};

using Cmd = std::variant<Doctor, Status, Verify, Service, Selfhost, UpgradePruned, Genesis>;

struct Cli {
  std::string network = "mainnet";
  bool json = false;
  Cmd command;
};

// What the parser decided instead of a command line: help, version or a usage error.
using ParseExit = cli::ParseExit;

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

// The clock, environment and file system the tool runs with: the system ones, built by main.
struct System {
  const types::Clock& clock;
  const types::Environment& environment;
  storage::Env& files;
};

// `args` the process arguments, the program name first. Used for the explicit-network
// scan of upgrade-pruned.
std::expected<int, types::Error> run(const Cli& cli, std::span<const std::string> args, const System& system);

// The whole program: parse, run, print the error. Returns the exit status.
int tendwell_main(std::span<const std::string> args, const System& system);

// This build's genesis hash of the network, 64 lower-case hex digits, computed by the
// consensus code: "consensus refused to build genesis: {}".
std::expected<std::string, types::Error> pinned_genesis(types::NetworkId network);

// At most 12 bytes unchanged; longer texts cut to 12 bytes (at a character boundary)
// followed by "…".
std::string short_text(std::string_view text);

// "1023 B", "1.0 KB", "1.5 MB", "1048576.0 GB".
std::string human_bytes(uint64_t bytes);

// The error line main prints: "error: <message>: <cause>: ...".
std::string error_line(const types::Error& error);

}  // namespace quintaros::tendwell_app
