// UPnP port mapping: on request, the node asks the local Internet gateway to forward its
// P2P port (TCP) with a one-hour lease, renews it every half hour until the node stops,
// and deletes it at shutdown. Progress is one status line in the node state.
//
//   workers->spawn([job = upnp::UpnpJob{node, shutdown, port, upnp::ssdp_gateway_client(), t}]() mutable {
//     upnp::upnp_thread(std::move(job));
//   });
//
// The gateway protocol (search, device description, SOAP requests) is behind
// GatewayClient, so the thread's rules can be run against a fake gateway.
//
// Thread rules: the thread takes the node-state lock only inside set_status, never while
// it talks to the gateway, and sleeps only in Shutdown::wait_timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "net/socket.h"

namespace quintaros::node::upnp {

inline constexpr std::string_view kDescription = "QUINTAROSCOIN node";
inline constexpr uint32_t kLeaseSeconds = 3'600;
inline constexpr std::string_view kLooking = "looking for a UPnP router\u2026";

// The four operations the thread asks of a gateway. Failures are one-line texts.
class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  // Finds the gateway; the address of its control socket.
  virtual std::expected<net::SocketAddr, std::string> discover() = 0;
  // TCP, external port = `internal.port()`. A port of 0 is refused before sending.
  virtual std::expected<void, std::string> add_port_mapping(uint16_t external_port, const net::SocketAddr& internal,
                                                            uint32_t lease_seconds, std::string_view description) = 0;
  virtual std::expected<net::IpAddr, std::string> external_address() = 0;
  // TCP; the outcome is not looked at.
  virtual void delete_port_mapping(uint16_t external_port) = 0;
};

// The miniupnpc client: discovery by an SSDP search on the local network (5 s).
std::shared_ptr<GatewayClient> ssdp_gateway_client();
// The same client on a gateway whose root description URL is known, without a search.
std::shared_ptr<GatewayClient> described_gateway_client(std::string description_url);

// Replaces the node's UPnP status line. Takes the node-state lock.
void set_status(NodeState& node, std::string text);

struct UpnpJob {
  NodeRef node;
  std::shared_ptr<Shutdown> shutdown;
  uint16_t port = 0;  // the P2P listen port
  std::shared_ptr<GatewayClient> client;
  std::chrono::milliseconds renewal{1'800'000};
};

// The thread body: discovery, the local address that faces the gateway (a UDP socket
// connected to its control address, no datagram sent), then add and renew until the
// stop, and delete at the end when a mapping was ever made.
void upnp_thread(UpnpJob job);

}  // namespace quintaros::node::upnp
