// The light-client gateway: a public HTTP/1.1 endpoint that answers the node's status
// and peers to GET and an allow-list of RPC methods to POST, through the node's RPC
// dispatch and without the RPC token.
//
// One listener thread and 8 workers, all started through Workers. The listener accepts
// without blocking and offers each connection to a queue of 16; a full queue closes the
// connection at once, so at most 24 connections are held, and at most 4 of them from
// one client address (loopback, where a local proxy connects from, is not counted): a
// few slow clients cannot take every slot. A worker answers one request per connection
// within a deadline counted from the accept (time in the queue included); the header
// block must also come within a shorter deadline from the moment a worker takes the
// connection up, so a client that sends a request line and stops holds a worker only
// that long. Small fixed limits bound the header block and the body, and a per-client
// rate of 120 requests a minute.
//
//   workers->spawn([=] { mobile::spawn_mobile("0.0.0.0:17888", shutdown, workers, node, env); });
//
// Thread rules: the rate table's lock is a leaf lock, held only for one lookup and
// update; the queue's lock likewise. Dispatch takes the node-state lock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "node/node_error.h"
#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"
#include "net/socket.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::node::mobile {

using std::chrono::milliseconds;

inline constexpr unsigned kWorkerThreads = 8;
inline constexpr size_t kQueueSize = 16;
inline constexpr uint32_t kRequestsPerWindow = 120;
inline constexpr size_t kRateTableKeys = 4'096;
inline constexpr unsigned kConnectionsPerClient = 4;  // in the queue or being served

// The gateway's waits; tests shorten them.
struct MobileTimings {
  milliseconds accept_wait{100};       // listener, nothing pending or a failed accept
  milliseconds worker_wait{100};       // worker, between looks at the stop flag
  milliseconds deadline{20'000};       // one request, from its accept
  milliseconds header_deadline{5'000}; // its header block, from when a worker takes it up
  milliseconds write_timeout{20'000};  // each write of the answer
  milliseconds rate_window{60'000};
};

// Requests per client key and window. Bounded: a new key finding the table full first
// drops the keys whose window has ended, and is refused when it is still full.
class RateTable {
 public:
  explicit RateTable(milliseconds window, size_t max_keys = kRateTableKeys, uint32_t limit = kRequestsPerWindow)
      : window_(window), max_keys_(max_keys), limit_(limit) {}

  // Counts one request; false when it is over the limit or the table is full.
  bool admit(const std::string& key, types::Clock::Instant now);
  size_t size() const;

 private:
  struct Rate {
    types::Clock::Instant window_start;
    uint32_t count = 0;
  };
  milliseconds window_;
  size_t max_keys_;
  uint32_t limit_;
  mutable std::mutex lock_;
  std::map<std::string, Rate, std::less<>> rates_;
};

// Connections in hand per client address, at most `limit` each. A claim is held by a
// slot, which gives it back when it is destroyed.
class ClientSlots {
 public:
  explicit ClientSlots(unsigned limit = kConnectionsPerClient) : limit_(limit) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        table_ = std::exchange(o.table_, nullptr);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class ClientSlots;
    Slot(ClientSlots* table, std::string key) : table_(table), key_(std::move(key)) {}
    void release();
    ClientSlots* table_ = nullptr;
    std::string key_;
  };

  // A slot for `key`, or none when it already holds `limit` of them.
  std::optional<Slot> claim(const std::string& key);
  unsigned held(const std::string& key) const;

 private:
  unsigned limit_;
  mutable std::mutex lock_;
  std::map<std::string, unsigned, std::less<>> held_;
};

struct MobileOptions {
  MobileTimings timings;
  const types::Clock* clock = nullptr;  // null: the job's clock
};

// Binds and listens on `address` (host:port; the first resolved address that binds),
// non-blocking. The error names the address and the --mobile-listen option.
std::expected<net::OwnedFd, NodeError> bind_mobile_address(const std::string& address);

// The listener thread's body on a socket from bind_mobile_address: starts the workers and
// accepts until the stop. The trust in a local proxy's X-Forwarded-For comes from
// "QUINTAROS_TRUST_LOOPBACK_PROXY" being exactly "1" in the job's environment.
void serve_mobile(net::OwnedFd listener, const std::string& address, const ThreadJob& job, MobileOptions options = {});

// bind_mobile_address then serve_mobile; a failed bind is logged at ERROR and nothing
// is served.
void spawn_mobile(const std::string& address, const ThreadJob& job, MobileOptions options = {});

}  // namespace quintaros::node::mobile
