/*
 * Keeps a port mapping alive on the local router for as long as the node runs. Failing to find the
 * router or our own address ends the thread before anything is mapped. A refused mapping does not:
 * it is reported in the status line and tried again at the next renewal.
 */
#include "node/peers/upnp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quintaros::node::upnp {


namespace {

// The local address of a UDP socket bound to 0.0.0.0 and connected to `gateway`.
std::optional<net::IpAddr> local_address_towards(const net::SocketAddr& gateway) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The numeric flags keep getaddrinfo from looking up any name or service.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo("0.0.0.0", "0", &hints, &found) != 0) return std::nullopt;
  net::OwnedFd fd;
  for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    net::OwnedFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s && ::bind(s.get(), a->ai_addr, a->ai_addrlen) == 0) fd = std::move(s);
  }
  ::freeaddrinfo(found);
  if (!fd) return std::nullopt;
  sockaddr_storage to{};
  const socklen_t len = gateway.to_sockaddr(to);
  int rc = 0;
  do {
    // Connecting a UDP socket makes the kernel choose a route, and with it the source address read
    // back below. Only an interruption by a signal is retried.
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  auto local = net::local_addr(fd.get());
  if (!local) return std::nullopt;
  return local->ip();
}

}  // namespace

void set_status(NodeState& node, std::string text) {
  NodeLock lock(node);
  node.inner.upnp_status = std::move(text);
}

void upnp_thread(UpnpJob job) {
  NodeState& node = *job.node;
  auto gateway = job.client->discover();
  if (!gateway) {
    set_status(node, fmt::format("no UPnP router found ({})", gateway.error()));
    return;
  }
  const auto local = local_address_towards(*gateway);
  if (!local) {
    set_status(node, "UPnP router found, but this machine's address is unknown");
    return;
  }
  // Discovery can take seconds. If a stop came meanwhile, leave before mapping, with nothing to
  // delete.
  if (job.shutdown->requested()) return;
  const net::SocketAddr internal(*local, job.port);
  bool mapped = false;
  for (;;) {
    // The same call adds and renews. At the default renewal of 1,800 s, each repeat comes with
    // half of the 3,600 s lease left.
    if (auto added = job.client->add_port_mapping(job.port, internal, kLeaseSeconds, kDescription)) {
      // A failure here does not count against the mapping: the status then shows just the port.
      auto external = job.client->external_address();
      const std::string detail =
          external ? fmt::format("{}:{}", external->to_string(), job.port) : fmt::format("port {}", job.port);
      set_status(node, fmt::format("port open on the router ({})", detail));
      // Not reset by a later refusal, because the earlier mapping may still stand and must be
      // deleted at the end.
      mapped = true;
    } else {
      set_status(node, fmt::format("the router refused the port mapping ({})", added.error()));
    }
    if (job.shutdown->wait_timeout(job.renewal) || job.shutdown->requested()) break;
  }
  if (mapped) job.client->delete_port_mapping(job.port);
}

}  // namespace quintaros::node::upnp
