// Every period, deadline and age the node runtime waits on, in one place. The
// production values are the defaults; tests shorten the ones they wait for.
#pragma once

#include <chrono>
#include <cstdint>

namespace quintaros::node {

using std::chrono::milliseconds;

// The ages the node state's own rules judge by (claims, freshness, stalls, clock
// jumps), in Unix seconds read through the clock seam, so tests move the clock instead
// of shortening them. Fixed at start; the state holds them because its rules run on
// whichever thread holds the lock.
struct StateAges {
  uint64_t clock_jump_seconds = 60;         // a forward step above this holds mining
  uint64_t peer_fresh_seconds = 120;        // a peer's height report stays fresh
  uint64_t tip_hold_seconds = 600;          // behind for this long after a tip change
  uint64_t claim_grace_seconds = 60;        // a claimed height above our tip must move the tip by then
  uint64_t claim_memory_seconds = 600;      // an ended session's unserved claim is remembered
  uint64_t stall_hold_seconds = 120;        // a fork stall not found again ends after this
  uint64_t reachable_fresh_seconds = 86'400;
  uint64_t agent_recent_seconds = 1'800;
};

// What the node's threads wait on; each thread takes a copy in its job when spawned.
struct Timings {
  // Threads of the runtime.
  milliseconds persist_period{30'000};      // periodic chain and peer-file save
  milliseconds clock_tick{1'000};           // clock watcher and hash-rate sample
  milliseconds shutdown_deadline{15'000};   // join of every worker at shutdown
  milliseconds join_poll{25};               // how often that join looks again
  milliseconds miner_off_wait{300};         // mining switched off
  milliseconds miner_hold_wait{1'000};      // behind a peer, or no template

  // Peer plane: dials, sessions, relay and reorganisation fetches.
  milliseconds supervisor_period{2'000};
  milliseconds ticker_fast{400};
  milliseconds ticker_slow{4'000};
  milliseconds fluff_period{2'000};         // stem embargoes are looked at this often
  uint64_t reorg_period_seconds = 15;      // one reorganisation fetch per peer this often
  uint64_t reorg_ban_seconds = 600;        // no fetch from a peer that offered an invalid chain
  milliseconds reorg_dial{15'000};         // connect time-out of a reorganisation fetch
  milliseconds reorg_io{120'000};          // its read and write time-outs
  milliseconds session_read{120'000};       // a silent peer is pinged after this
  milliseconds session_line{120'000};       // a peer line ends within this of its first byte
  milliseconds session_write{10'000};
  milliseconds introduction_grace{30'000};  // a caught-up inbound peer is let go after this
  milliseconds p2p_accept_wait{100};
  milliseconds dial_timeout{8'000};
  milliseconds retry_first{250};            // a dial worker's first pause, doubled up to
  milliseconds retry_max{8'000};            // this

  // RPC server.
  milliseconds rpc_accept_wait{100};        // listener's sleep when nothing is pending
  milliseconds rpc_idle{60'000};            // first byte of a request
  milliseconds rpc_frame{10'000};           // first byte to newline
  milliseconds rpc_lifetime{600'000};       // one connection, tested between requests
  milliseconds rpc_write{10'000};           // every write on a connection
  milliseconds scan_heartbeat{30'000};      // a subscription's wait for a tip change
  milliseconds scan_wait_slice{250};        // its longest single wait on the tip signal

  // Port mapping.
  milliseconds upnp_renewal{1'800'000};     // the lease is an hour; renewed every half
};

}  // namespace quintaros::node
