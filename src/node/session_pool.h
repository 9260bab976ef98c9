// The live peer sessions, keyed "in:" or "out:" plus the peer address. The node has no
// peer plane yet: the pool stays empty, so `len` is 0 and `all` lists nothing. The peer
// issue fills in insertion, removal and the per-session streams behind this surface.
//
// Thread rules: the pool has its own lock, taken after the node-state lock and held
// only around one table operation.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quintaros::node {

// One live session. `disconnect` ends its blocked read so its thread leaves its loop.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual const std::string& key() const = 0;
  virtual void disconnect() = 0;
};

class SessionPool {
 public:
  size_t len() const {
    std::lock_guard lock(lock_);
    return sessions_.size();
  }
  std::vector<std::shared_ptr<SessionHandle>> all() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<SessionHandle>> out;
    for (const auto& [key, s] : sessions_) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<SessionHandle>> sessions_;
};

}  // namespace quintaros::node
