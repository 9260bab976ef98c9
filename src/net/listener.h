// The servers' side of a TCP port: bind a listener to the first address that takes it,
// then accept connections until a stop, one loop for the P2P plane, the RPC server and
// the gateway.
//
//   auto addrs = net::resolve(host, port);
//   auto listener = net::bind_first(*addrs, net::BindOptions{}, net::NetError::other("no address"));
//   net::run_accept_loop(listener->get(), {.wait = 100ms, .stopped = ..., .on_accept = ..., .on_error = ...});
//
// Errors keep their kind and errno (NetError), so each server words a failed bind as it
// always has.
//
// Thread rules: run_accept_loop runs on its caller's thread and calls the hooks there.
// A hook that blocks delays the next accept.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "net/net_error.h"
#include "net/socket.h"

namespace quintaros::net {

// Binds each address in turn and returns the first that takes it; else the last failure,
// or `none` for an empty list.
std::expected<OwnedFd, NetError> bind_first(std::span<const SocketAddr> addrs, const BindOptions& options, NetError none);

// The resolver's passive answers for `host` (empty: every local address) and `service`
// (a port number or a service name), bound as bind_first binds them. An IPv6 scope in
// the host is kept. A resolver failure is NotFound with the resolver's text.
std::expected<OwnedFd, NetError> bind_passive(const std::string& host, const std::string& service,
                                              const BindOptions& options, NetError none);

struct AcceptLoop {
  // The longest wait for a connection before `stopped` is asked again.
  std::chrono::milliseconds wait{100};
  std::function<bool()> stopped;
  // Each connection, blocking and close-on-exec; it closes when the hook lets it go.
  std::function<void(Accepted)> on_accept;
  // A failed accept (a time-out is none). The hook reports it and pauses; true ends the loop.
  std::function<bool(const NetError&)> on_error;
};

// Accepts on `listener` until `stopped()`. A connection that arrives once a stop is
// asked for is shut down unserved and ends the loop.
void run_accept_loop(int listener, const AcceptLoop& loop);

}  // namespace quintaros::net
