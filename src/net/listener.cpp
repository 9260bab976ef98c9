/*
 * Tries candidate addresses until one binds, then feeds accepted connections to a server's hooks.
 * Both binders carry the latest failure along, seeded with the caller's `none`, so an error is
 * ready even when no address was tried.
 */
#include "net/listener.h"

#include <netdb.h>

#include <utility>

namespace quintaros::net {

std::expected<OwnedFd, NetError> bind_first(std::span<const SocketAddr> addrs, const BindOptions& options, NetError none) {
  NetError last = std::move(none);
  for (const auto& a : addrs) {
    auto l = bind_socket(a, options);
    if (l) return l;
    last = std::move(l.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<OwnedFd, NetError> bind_passive(const std::string& host, const std::string& service,
                                              const BindOptions& options, NetError none) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host becomes a null node, which with AI_PASSIVE yields the wildcard addresses. A
  // failed lookup leaves no list, so returning before freeaddrinfo leaks nothing.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(NetError::of(NetError::Kind::NotFound, ::gai_strerror(rc)));
  std::expected<OwnedFd, NetError> bound = std::unexpected(std::move(none));
  // The resolver's own socket addresses, so that a link-local scope survives.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    bound = bind_socket(a->ai_addr, a->ai_addrlen, options);
    if (bound) break;
  }
  ::freeaddrinfo(found);
  return bound;
}

void run_accept_loop(int listener, const AcceptLoop& loop) {
  while (!loop.stopped()) {
    auto conn = accept_for(listener, loop.wait);
    if (!conn) {
      // A quiet port lands here once per `wait`, so with 100 ms an idle loop asks `stopped` about
      // ten times a second.
      if (conn.error().kind == NetError::Kind::TimedOut) continue;
      if (loop.on_error(conn.error())) return;
      continue;
    }
    // The stop may have come while accept_for was waiting.
    if (loop.stopped()) {
      shutdown_both(conn->fd.get());
      return;
    }
    loop.on_accept(std::move(*conn));
  }
}

}  // namespace quintaros::net
