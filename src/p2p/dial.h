// Opening outbound peer connections: directly, or through the SOCKS5 proxy, under the
// privacy lockdown switch; and the seam through which a stop cuts dials in progress.
//
//   Dialed d = *connect_peer_via("1.2.3.4:17891", 8000, proxy_or_null, {env, &tracker});
//   PeerStream s(std::move(d.socket));
//   auto info = handshake(s, local);   // still registered: a stop cuts the hello too
//   d.pending.reset();                 // the session takes over
//
// Every socket is created first, registered with the caller's SocketTracker, and only
// then connected (non-blocking, waiting at most the dial time-out), so a stop requested
// at any point of a dial (resolving aside) ends it at once instead of after its
// time-outs. New streams get the dial time-out as read and write time-out and no-delay.
//
// Thread rules: all functions are stateless apart from the once-per-run fallback warning;
// the lockdown variable is read at every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/net_error.h"
#include "net/socket.h"
#include "types/environment.h"

namespace quintaros::p2p {

namespace socks {
struct SocksProxy;
}

// Registry of sockets that a stop must cut (the node's shutdown implements it).
class SocketTracker {
 public:
  // Holds one registration; destroying it ends the registration (the socket stays open).
  class Registration {
   public:
    virtual ~Registration() = default;
  };
  using Guard = std::unique_ptr<Registration>;

  virtual ~SocketTracker() = default;
  // Registers `fd` so that a stop shuts it down in both directions. Once the stop has been
  // requested it shuts `fd` down itself and fails ("node shutdown requested").
  virtual std::expected<Guard, net::NetError> track_socket(int fd) = 0;
};

// A connected stream.
struct Dialed {
  net::OwnedFd socket;
  bool via_proxy = false;
  SocketTracker::Guard pending;  // the registration; drop it when the session takes over
};

// The variable that forbids direct peer connections.
inline constexpr std::string_view kPrivacyLockdownVariable = "QUINTAROS_PRIVACY_LOCKDOWN";

// Unset, empty, or (trimmed, ASCII lower-cased) "0", "false", "off": off. Anything else,
// blanks alone included, is on. Bytes that are not UTF-8 count as text.
bool privacy_lockdown_enabled(const types::Environment& env);

// Logs WARN "proxy {} failed; dialling {} directly" once per process: people who kept the
// default proxy believe they are private, and a silent clearnet dial would betray that.
class FallbackWarning {
 public:
  // True (and logged) the first time only.
  bool note(std::string_view proxy, std::string_view target);
  bool warned() const { return warned_.load(); }

 private:
  std::atomic<bool> warned_{false};
};
FallbackWarning& process_fallback_warning();

struct DialContext {
  const types::Environment& env;
  SocketTracker* tracker = nullptr;                      // none: nothing can cut the dial
  FallbackWarning* fallback = &process_fallback_warning();
};

// The system resolver on the target, then each address in turn (each registered, then
// connected within the time-out); the first connection wins, else the last error.
// NotFound "{target} did not accept a connection" when nothing resolved; a registration
// refused by a stop is returned at once.
std::expected<Dialed, net::NetError> connect_direct(std::string_view target, uint64_t timeout_ms,
                                                    SocketTracker* tracker = nullptr);

// Lockdown on: through the proxy only (PermissionDenied "outbound P2P requires SOCKS5; no
// proxy configured" without one). Lockdown off: a target containing ".onion" needs the
// proxy (AddrNotAvailable "onion destinations require SOCKS5" without one, the proxy's
// error with one); any other target tries the proxy first and, when that fails, dials
// directly (warning once per run).
std::expected<Dialed, net::NetError> connect_peer_via(std::string_view target, uint64_t timeout_ms,
                                                      const socks::SocksProxy* proxy, const DialContext& ctx);

}  // namespace quintaros::p2p
