// The node's Shutdown seen as the peer library's SocketTracker: a dial registers its
// socket before connecting, so a stop cuts the connect, the SOCKS exchange or the hello.
#pragma once

#include <memory>

#include "node/shutdown.h"
#include "p2p/dial.h"

namespace quintaros::node {

class ShutdownTracker final : public p2p::SocketTracker {
 public:
  explicit ShutdownTracker(std::shared_ptr<Shutdown> shutdown) : shutdown_(std::move(shutdown)) {}
  std::expected<Guard, net::NetError> track_socket(int fd) override;

 private:
  std::shared_ptr<Shutdown> shutdown_;
};

}  // namespace quintaros::node
