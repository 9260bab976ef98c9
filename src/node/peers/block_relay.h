// Handing a payload to a peer when the node has no session: one dial (through the
// proxy when one is set, cut by shutdown), one hello, one send in plain form, close.
// Nothing is read after the hello reply and every failure is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/shutdown.h"
#include "p2p/dialogue.h"
#include "p2p/socks.h"
#include "types/environment.h"

namespace quintaros::node {

// The dial time-out of a hand-over, also its read and write time-out.
inline constexpr uint64_t kFallbackTimeoutMs = 3'000;

// Dials `target`, says hello with `local`, then calls `send` with the connected socket.
void dial_and_hand_over(const std::string& target, const std::optional<p2p::socks::SocksProxy>& proxy,
                        const p2p::LocalChain& local, const types::Environment& env, std::shared_ptr<Shutdown> shutdown,
                        const std::function<void(int fd)>& send);

}  // namespace quintaros::node
