#include "crypto/detail/pow_argon2.h"

#include <argon2.h>

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "types/fatal.h"

namespace quintaros::crypto::pow::detail {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// The buffer libargon2 may take during the current call on this thread.
struct Lease {
  uint8_t* data = nullptr;
  size_t size = 0;
};
thread_local Lease t_lease;

int lend_memory(uint8_t** memory, size_t bytes) {
  if (t_lease.data == nullptr || bytes > t_lease.size) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = t_lease.data;
  return ARGON2_OK;
}

// The buffer outlives the call; libargon2 only gives it back.
void return_memory(uint8_t*, size_t) {}

// Holds the lease for one call and restores the previous one, so a nested call on the
// same thread (none exists today) could not leave a dangling slot behind.
class LeaseScope {
 public:
  explicit LeaseScope(Argon2Memory& memory) : saved_(t_lease) { t_lease = {memory.data(), memory.size_bytes()}; }
  ~LeaseScope() { t_lease = saved_; }
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

 private:
  Lease saved_;
};

// libargon2 takes non-const pointers but only reads the inputs (no clear flags are set).
uint8_t* in_ptr(std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.data()); }

bool fits32(size_t n) { return n <= UINT32_MAX; }

}  // namespace

void Argon2Memory::Free::operator()(uint8_t* p) const noexcept { std::free(p); }

Argon2Memory::Argon2Memory(size_t blocks) : blocks_(blocks) {
  const size_t bytes = size_bytes();
  if (bytes == 0) return;
  // Argon2 reads blocks at random across the whole buffer, so with 4 KiB pages nearly
  // every reference block is a TLB miss. From 2 MiB up the buffer is aligned to huge
  // pages and offered to the kernel as such; the hint may be ignored, it changes no result.
  const bool huge = bytes >= kHugePage;
  const size_t alignment = huge ? kHugePage : kArgon2Alignment;
  const size_t reserved = (bytes + alignment - 1) / alignment * alignment;  // aligned_alloc wants a multiple
  void* p = std::aligned_alloc(alignment, reserved);
  if (p == nullptr) quintaros::types::fatal("out of memory for the proof-of-work working blocks");
#ifdef MADV_HUGEPAGE
  if (huge) (void)::madvise(p, reserved, MADV_HUGEPAGE);
#endif
  std::memset(p, 0, bytes);
  data_.reset(static_cast<uint8_t*>(p));
}

int argon2id_into(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out) {
  // libargon2 takes 32-bit lengths; a longer input must be refused, never truncated.
  if (!fits32(in.password.size())) return ARGON2_PWD_TOO_LONG;
  if (!fits32(in.salt.size())) return ARGON2_SALT_TOO_LONG;
  if (!fits32(in.secret.size())) return ARGON2_SECRET_TOO_LONG;
  if (!fits32(in.associated_data.size())) return ARGON2_AD_TOO_LONG;
  if (!fits32(out.size())) return ARGON2_OUTPUT_TOO_LONG;

  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = in_ptr(in.password);
  ctx.pwdlen = static_cast<uint32_t>(in.password.size());
  ctx.salt = in_ptr(in.salt);
  ctx.saltlen = static_cast<uint32_t>(in.salt.size());
  ctx.secret = in_ptr(in.secret);
  ctx.secretlen = static_cast<uint32_t>(in.secret.size());
  ctx.ad = in_ptr(in.associated_data);
  ctx.adlen = static_cast<uint32_t>(in.associated_data.size());
  ctx.t_cost = in.passes;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.lanes;
  ctx.threads = 1;  // lanes are filled in turn on this thread; the tag does not depend on it
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = lend_memory;
  ctx.free_cbk = return_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  LeaseScope lease(memory);
  return argon2_ctx(&ctx, Argon2_id);
}

}  // namespace quintaros::crypto::pow::detail
