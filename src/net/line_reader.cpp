#include "net/line_reader.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "types/fatal.h"

namespace quintaros::net {
namespace {

LineError timed_out(NetError e) { return {LineError::Kind::TimedOut, std::move(e), {}}; }

size_t page_size() {
  static const size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

size_t round_up_to_page(size_t n) {
  const size_t page = page_size();
  return (n + page - 1) / page * page;
}

constexpr size_t kFirstLineBytes = 16'384;

}  // namespace

namespace detail {

LineBuffer::LineBuffer(LineBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}

LineBuffer& LineBuffer::operator=(LineBuffer&& o) noexcept {
  if (this != &o) {
    unmap();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void LineBuffer::append(const char* bytes, size_t n, size_t bound) {
  if (n == 0) return;
  const size_t need = size_ + n;
  if (need > capacity_) {
    // Doubling, but never past the bound: a line that may hold 4 MiB reserves at most
    // that, not the next power of two.
    size_t want = std::max({need, capacity_ * 2, kFirstLineBytes});
    want = round_up_to_page(std::min(want, std::max(bound, need)));
    void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) types::fatal("line buffer: out of memory");
    data_ = static_cast<char*>(p);
    capacity_ = want;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ = need;
}

void LineBuffer::clear() {
  size_ = 0;
  if (capacity_ > kKeepBytes) unmap();
}

std::string LineBuffer::take(size_t most) {
  std::string out(data_ == nullptr ? "" : std::string(data_, std::min(size_, most)));
  clear();
  return out;
}

void LineBuffer::unmap() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace detail

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(std::max<size_t>(buffer_size, 1), '\0') {}

LineReader LineReader::from_memory(types::ByteSpan data) {
  LineReader r;
  r.buf_.assign(kDefaultBuffer, '\0');
  r.memory_ = data;
  r.memory_mode_ = true;
  return r;
}

std::expected<size_t, LineError> LineReader::fill(const Deadline& deadline) {
  pos_ = end_ = 0;
  if (memory_mode_) {
    size_t n = std::min(memory_.size(), buf_.size());
    std::memcpy(buf_.data(), memory_.data(), n);
    memory_ = memory_.subspan(n);
    end_ = n;
    return n;
  }
  for (;;) {
    if (deadline) {
      // Rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      long long ms = left.count() < 0 ? 0 : left.count();
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 0x7fffffff)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(LineError{LineError::Kind::Io, NetError::from_errno(errno), {}});
      if (n == 0) return std::unexpected(timed_out(NetError::timed_out("read timed out")));
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      NetError e = NetError::from_errno(errno);
      if (e.kind == NetError::Kind::TimedOut) return std::unexpected(timed_out(std::move(e)));
      return std::unexpected(LineError{LineError::Kind::Io, std::move(e), {}});
    }
    end_ = static_cast<size_t>(n);
    return end_;
  }
}

namespace {

// The caller's string as the line being assembled: its capacity outlives the line. The
// bytes of a line that failed stay for read_line_into to keep or drop.
struct StringLine {
  std::string& s;
  void append(const char* bytes, size_t n, size_t) { s.append(bytes, n); }
  void clear() {}
  size_t size() const { return s.size(); }
  bool empty() const { return s.empty(); }
};

}  // namespace

template <class Line>
std::expected<std::string_view, LineError> LineReader::read_line_in(Line& line, size_t limit, const Deadline& deadline) {
  for (;;) {
    if (pos_ < end_) {
      if (line.size() >= limit) {
        // A byte beyond the limit that is not the end of an allowed line.
        line.clear();
        return std::unexpected(LineError{LineError::Kind::TooLong, {}, {}});
      }
      size_t take = std::min(end_ - pos_, limit - line.size());
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', take);
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        pos_ += n;
        if (line.empty()) return std::string_view(start, n);  // the whole line was in one read
        line.append(start, n, limit);
        return std::string_view();
      }
      if (line.empty()) line_started_ = std::chrono::steady_clock::now();
      line.append(start, take, limit);
      pos_ += take;
      continue;
    }
    // A line under way must end within its time limit, however its bytes trickle in
    // (each byte would restart the caller's read time-out).
    Deadline wait = deadline;
    std::optional<std::chrono::steady_clock::time_point> line_due;
    if (line_time_limit_ && !line.empty()) {
      line_due = line_started_ + *line_time_limit_;
      if (std::chrono::steady_clock::now() >= *line_due) {
        line.clear();
        return std::unexpected(LineError{LineError::Kind::TooSlow, {}, {}});
      }
      if (!wait || *line_due < *wait) wait = line_due;
    }
    auto got = fill(wait);
    if (!got) {
      if (got.error().kind == LineError::Kind::TimedOut && line_due && std::chrono::steady_clock::now() >= *line_due) {
        line.clear();
        return std::unexpected(LineError{LineError::Kind::TooSlow, {}, {}});
      }
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) {
      if (line.empty()) return std::unexpected(LineError{LineError::Kind::Closed, {}, {}});
      return std::unexpected(LineError{LineError::Kind::Truncated, {}, {}});
    }
  }
}

std::expected<std::string, LineError> LineReader::read_line(size_t limit, Deadline deadline) {
  auto got = read_line_in(line_, limit, deadline);
  if (got) return got->empty() ? line_.take() : std::string(*got);
  if (got.error().kind == LineError::Kind::Truncated) {
    // Only the start of a long line is kept: a copy of megabytes of a line nobody will
    // read would take the memory its buffer just gave back.
    got.error().partial = line_.take(detail::LineBuffer::kKeepBytes);
  }
  return std::unexpected(std::move(got.error()));
}

std::expected<void, LineError> LineReader::read_line_into(std::string& line, size_t limit, Deadline deadline) {
  line.clear();
  if (!line_.empty()) {
    // The start of the line from an earlier call that timed out.
    line.assign(line_.take());
  }
  StringLine into{line};
  auto got = read_line_in(into, limit, deadline);
  if (got) {
    if (!got->empty()) line.assign(*got);
    return {};
  }
  const auto kind = got.error().kind;
  if ((kind == LineError::Kind::TimedOut || kind == LineError::Kind::Io) && !line.empty()) {
    // Kept for the next call, as read_line keeps it.
    line_.append(line.data(), line.size(), limit);
  }
  if (kind != LineError::Kind::Truncated && kind != LineError::Kind::TooLong) line.clear();
  return std::unexpected(std::move(got.error()));
}

}  // namespace quintaros::net
