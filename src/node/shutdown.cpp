/*
 * Spreads a one-way stop to sleeping threads and to threads blocked on sockets. track_socket
 * registers a duplicate descriptor, and the PendingSocket it returns removes the entry when
 * destroyed. Whoever takes an entry out of the table closes that duplicate, so it is closed once.
 */
#include "node/shutdown.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quintaros::node {

PendingSocket::~PendingSocket() {
  if (shutdown_) shutdown_->untrack(id_);
}

Shutdown::~Shutdown() {
  for (const auto& [id, fd] : pending_) ::close(fd);
}

bool Shutdown::wait_timeout(std::chrono::nanoseconds period) {
  if (requested()) return true;
  std::unique_lock lock(wait_lock_);
  // Tested again under the lock that `request` holds while it sets the flag, so a stop in between
  // is not slept through. The wait may also end early with false.
  if (requested()) return true;
  cond_.wait_for(lock, period);
  return requested();
}

void Shutdown::request() {
  {
    std::lock_guard lock(wait_lock_);
    // Set before the table is drained: a socket that comes later sees the flag under pending_lock_
    // and is not registered.
    requested_.store(true, std::memory_order_release);
    cond_.notify_all();
  }
  std::unordered_map<uint64_t, int> drained;
  {
    std::lock_guard lock(pending_lock_);
    drained.swap(pending_);
  }
  for (const auto& [id, fd] : drained) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

std::expected<PendingSocket, NodeError> Shutdown::track_socket(const std::shared_ptr<Shutdown>& shutdown, int fd) {
  if (shutdown->requested()) {
    ::shutdown(fd, SHUT_RDWR);
    return std::unexpected(NodeError::shutdown_requested());
  }
  // Both descriptors share one connection, so shutting down the duplicate also ends calls blocked
  // on `fd`, which stays the caller's to close.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::unexpected(NodeError::io(std::error_code(errno, std::system_category())));
  const uint64_t id = shutdown->next_id_.fetch_add(1);
  {
    std::lock_guard lock(shutdown->pending_lock_);
    if (!shutdown->requested()) {
      auto [it, inserted] = shutdown->pending_.try_emplace(id, dup);
      if (!inserted) {
        ::close(it->second);
        it->second = dup;
      }
      return PendingSocket(shutdown, id);
    }
  }
  // The stop came between the first test and the registry lock.
  ::shutdown(dup, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
  ::close(dup);
  return std::unexpected(NodeError::shutdown_requested());
}

void Shutdown::untrack(uint64_t id) {
  int fd = -1;
  {
    std::lock_guard lock(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    fd = it->second;
    pending_.erase(it);
  }
  ::close(fd);
}

size_t Shutdown::pending_count() const {
  std::lock_guard lock(pending_lock_);
  return pending_.size();
}

}  // namespace quintaros::node
