/*
 * Adapts Shutdown's socket registration to the interface dialling code expects, turning a refusal
 * into a NetError with the same text.
 */
#include "node/peers/socket_tracker.h"

namespace quintaros::node {

namespace {

// Exists to own pending_: destroying the guard destroys the registration with it.
class Held final : public p2p::SocketTracker::Registration {
 public:
  explicit Held(PendingSocket p) : pending_(std::move(p)) {}

 private:
  PendingSocket pending_;
};

}  // namespace

std::expected<p2p::SocketTracker::Guard, net::NetError> ShutdownTracker::track_socket(int fd) {
  auto pending = Shutdown::track_socket(shutdown_, fd);
  if (!pending) return std::unexpected(net::NetError::other(pending.error().to_string()));
  return std::make_unique<Held>(std::move(*pending));
}

}  // namespace quintaros::node
