/*
 * Checks blocks against the ledger and moves the state over them, forwards or back. Full
 * application runs the shape checks, then the checks on each kernel, output and input, then the
 * sums, and gathers the new accumulator and totals in a separate value, so that a refused block
 * leaves the entries and totals as they were. An undo record taken just before the change lets
 * rewind restore them, also when the closing supply check fails. The state-only path runs a much
 * shorter list of checks and shares the final change step. Mempool checks use the same input rules
 * without altering anything.
 */
#include "ledger/ledger_state.h"

#include <algorithm>
#include <set>

#include "crypto/commit.h"
#include "crypto/public_multiple.h"
#include "crypto/rangeproof.h"
#include "crypto/ristretto.h"
#include "ledger/detail/body_batch.h"
#include "ledger/detail/key_sum.h"
#include "ledger/fees.h"

namespace quintaros::ledger {

using crypto::Commitment;
using crypto::KernelFeature;
using crypto::OutputFeature;
using crypto::Point;
using K = LedgerErrorKind;

namespace {

// The maturity test needs the clamp: a height of UINT64_MAX - 1 plus a maturity of 10 would wrap
// to 8, and a fresh coinbase would count as mature.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// What the shape checks learn about a body and the later steps use.
struct BlockPlan {
  // Index into body.kernels, meaningful only once check_shape has counted exactly one coinbase
  // kernel.
  size_t coinbase_kernel = 0;
  uint64_t fees = 0;             // modulo 2^64
  uint64_t rewards = 0;          // modulo 2^64
  uint64_t expected_reward = 0;  // X: the subsidy, or the fees once nothing is left to mint
};

// The state a block leads to, computed before anything changes.
struct Next {
  // Starts as a copy of the ledger's accumulator and takes in this block's kernels; change() then
  // stores it back whole.
  KernelAccumulator kernel_acc;
  uint64_t minted = 0;
  uint64_t burned = 0;
};

// Returns minted and burned as they stand after the block. With 1000 minted, 20 burned, a subsidy
// of 50 and fees of 3 the result is 1050 and 23; with a subsidy of 0 both stay as they are.
std::expected<std::pair<uint64_t, uint64_t>, LedgerError> new_totals(const LedgerState& L, uint64_t subsidy,
                                                                      uint64_t fees) {
  if (subsidy == 0) return std::pair{L.minted, L.burned};  // the fees went to the coinbase
  uint64_t minted, burned;
  if (__builtin_add_overflow(L.minted, subsidy, &minted) || __builtin_add_overflow(L.burned, fees, &burned)) {
    return std::unexpected(LedgerError(K::Overflow));
  }
  return std::pair{minted, burned};
}

// Landing exactly on the cap is allowed, and a sum that overflows counts as above it.
bool mint_exceeds_cap(uint64_t minted, uint64_t subsidy) {
  uint64_t total;
  return __builtin_add_overflow(minted, subsidy, &total) || total > utxo::kSupplyCapDarks;
}

// ---- Shape: counts, order, limits, coinbase, reward, cap, fees (steps 2 to 9). ----

std::expected<BlockPlan, LedgerError> check_shape(LedgerState& L, const BlockBody& body, uint64_t h, uint64_t subsidy) {
  // The order of these tests decides which error a block with several faults reports, so moving
  // one changes the visible result.
  if (body.outputs.empty()) return std::unexpected(LedgerError(K::NoTransactions));
  if (body.kernels.empty()) return std::unexpected(LedgerError(K::CoinbaseNotFirst));
  if (!body.is_canonical()) return std::unexpected(LedgerError(K::NotCanonical));

  if (!within_limits(body, limits_at(L.v3_fork_height, h))) return std::unexpected(LedgerError(K::SizeLimits));

  // Stays in force even when a later step fails.
  L.utxos.set_leaf_v2(L.leaf_v3_at(h));

  BlockPlan plan;
  size_t coinbase_count = 0;
  for (size_t i = 0; i < body.kernels.size(); ++i) {
    if (body.kernels[i].feature == KernelFeature::Coinbase) {
      ++coinbase_count;
      plan.coinbase_kernel = i;
    }
  }
  if (coinbase_count != 1) return std::unexpected(LedgerError(K::CoinbaseNotFirst));

  plan.fees = fee_sum_wrapping(body.kernels);
  // Rewards of all kernels are added, not just the coinbase's; kernel_shape_holds later refuses a
  // plain kernel that carries one.
  for (const auto& k : body.kernels) plan.rewards += k.reward_darks;
  // With a subsidy of 50 and fees of 3 the coinbase must claim 50 and the 3 are burned; with no
  // subsidy it must claim the 3.
  plan.expected_reward = subsidy > 0 ? subsidy : plan.fees;
  const auto& coinbase = body.kernels[plan.coinbase_kernel];
  if (coinbase.reward_darks != plan.expected_reward) {
    return std::unexpected(LedgerError::bad_reward(coinbase.reward_darks, plan.expected_reward));
  }
  if (coinbase.lock_height != h) return std::unexpected(LedgerError::coinbase_lock_height(coinbase.lock_height, h));

  if (mint_exceeds_cap(L.minted, subsidy)) return std::unexpected(LedgerError(K::CapExceeded));

  // Only the existence of the checked sum matters here. Once it exists, the wrapped plan.fees is
  // the true sum, because nothing overflowed.
  if (h >= L.binding_fork_height && !fee_sum_checked(body.kernels)) return std::unexpected(LedgerError(K::FeeOutOfRange));
  return plan;
}

// ---- Cryptographic checks of the body (steps 10 to 13). ----
// Each element's checks run in order, and the first failure decides. The signature and
// range-proof calls are the only expensive ones; `batched` says the body's batches
// (detail/body_batch.h) already hold, so each such call would succeed and is skipped.
// Without it every call is made, and the message is that of the first failing element.

// TxKernel::check_shape with the excess already decoded.
bool kernel_shape_holds(const crypto::TxKernel& k, const std::optional<Point>& excess) {
  // A coinbase kernel may carry no fee and a plain one no reward, so each amount can enter the
  // sums from one kind of kernel only.
  if (k.feature == KernelFeature::Coinbase && k.fee_darks != 0) return false;
  if (k.feature == KernelFeature::Plain && k.reward_darks != 0) return false;
  return excess.has_value();
}

std::expected<void, LedgerError> check_kernels(const BlockBody& body, const BodyPoints& points, uint64_t h,
                                               bool batched) {
  for (size_t i = 0; i < body.kernels.size(); ++i) {
    const auto& k = body.kernels[i];
    if (!kernel_shape_holds(k, points.excesses[i])) return std::unexpected(LedgerError(K::InvalidKernel));
    if (!batched && !k.verify_signature()) return std::unexpected(LedgerError(K::InvalidKernelSignature));
    // A kernel locked until 100 is accepted at height 100 and refused at 99. The coinbase kernel
    // is left out because check_shape already required its lock height to equal h.
    if (k.feature == KernelFeature::Plain && k.lock_height > h) {
      return std::unexpected(LedgerError::kernel_locked(k.lock_height));
    }
  }
  return {};
}

std::expected<void, LedgerError> check_outputs(const BlockBody& body, const BodyPoints& points, const UtxoSet& utxos,
                                               types::ByteSpan context, bool batched) {
  // The UTXO set does not change during the checks, so it cannot reveal two equal outputs within
  // one body; this set does.
  std::set<types::Bytes32> seen;
  for (size_t i = 0; i < body.outputs.size(); ++i) {
    const auto& o = body.outputs[i];
    if (!points.output_commits[i] || !points.output_keys[i]) return std::unexpected(LedgerError(K::MalformedOutput));
    if (!batched && !crypto::rangeproof::verify(o.range_proof.bytes, o.commit, context)) {
      return std::unexpected(LedgerError(K::InvalidRangeProof));
    }
    if (!batched && !o.verify_sender_sig()) return std::unexpected(LedgerError(K::InvalidSenderSignature));
    // Inputs of this block are still in the set at this point, so an output that repeats a
    // commitment the same block spends is refused too.
    if (!seen.insert(o.commit.bytes).second || utxos.contains(o.commit.bytes)) {
      return std::unexpected(LedgerError::duplicate_output(o.commit.bytes));
    }
  }
  return {};
}

// The input checks shared by block application and the mempool checks: duplicate,
// presence, maturity, then the signatures of this input (binding when asked).
std::expected<void, LedgerError> check_inputs(std::span<const Input> inputs, const LedgerState& L, uint64_t h,
                                              bool binding, std::set<types::Bytes32>& spent, bool batched = false) {
  for (const Input& in : inputs) {
    // `spent` belongs to the caller and ends up holding each input's commitment on success.
    // Testing it before the lookup makes a repeated input a double spend even when it is also
    // absent from the set.
    if (!spent.insert(in.commit.bytes).second) return std::unexpected(LedgerError(K::DoubleSpend));
    const UtxoEntry* entry = L.utxos.get(in.commit.bytes);
    if (!entry) return std::unexpected(LedgerError::missing_input(in.commit.bytes));
    // A coinbase created at height 100 with a maturity of 10 is refused at 109 and accepted at
    // 110.
    if (entry->is_coinbase && h < saturating_add(entry->height, L.coinbase_maturity)) {
      return std::unexpected(LedgerError::immature_coinbase(entry->height, h));
    }
    // The key comes from the stored entry, not from the input, so the spender must sign for the
    // output as it was recorded.
    if (!batched && !Transaction::verify_input_signature(in, entry->output_pk)) {
      return std::unexpected(LedgerError(K::InvalidInputSignature));
    }
    if (binding && !batched && !Transaction::verify_input_key(in, entry->output_pk)) {
      return std::unexpected(LedgerError(K::InvalidInputKeySignature));
    }
  }
  return {};
}

// ---- Sums: balance, coinbase opening, accumulator, totals, supply (steps 14 to 19). ----

// The points of a list, all present; none when one is not.
std::optional<std::vector<Point>> all_of_points(std::span<const std::optional<Point>> points) {
  // One absent point voids the whole list, so that a sum can never quietly leave out an element.
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

Point sum_of(std::span<const Point> points) {
  // An empty list returns this default Point, so the default must be the neutral element; a block
  // without inputs relies on it.
  Point sum;
  for (const Point& p : points) sum += p;
  return sum;
}

std::expected<Next, LedgerError> check_sums(const LedgerState& L, const BlockBody& body, const BodyPoints& points,
                                            uint64_t h, uint64_t subsidy, const BlockPlan& plan) {
  // Σ outputs − Σ inputs + fees·B − rewards·B, as kernel::expected_excess makes it.
  const auto out_points = all_of_points(points.output_commits);
  const auto in_points = all_of_points(points.input_commits);
  if (!out_points || !in_points) return std::unexpected(LedgerError(K::MalformedOutput));
  // The amounts must cancel. Spending 100 with a fee of 3 and a subsidy of 50 gives outputs of 97
  // and 50: 147 - 100 + 3 - 50 = 0. What remains are the blinding parts, which the kernel excesses
  // plus the offset have to match.
  const Point expected = sum_of(*out_points) - sum_of(*in_points) + crypto::mul_base_public(plan.fees) -
                         crypto::mul_base_public(plan.rewards);
  const auto excesses = all_of_points(points.excesses);
  if (!excesses) return std::unexpected(LedgerError(K::MalformedKernelExcess));
  auto offset = tx::offset_point_h(body.kernel_offset);
  if (!offset) return std::unexpected(LedgerError::binding(offset.error()));
  if (!(sum_of(*excesses) + *offset == expected)) return std::unexpected(LedgerError(K::Unbalanced));

  const auto coinbase_outputs = static_cast<uint64_t>(std::count_if(
      body.outputs.begin(), body.outputs.end(), [](const auto& o) { return o.features == OutputFeature::Coinbase; }));
  // Counted after the balance test, so a block that fails both is reported as unbalanced.
  if (coinbase_outputs != 1) return std::unexpected(LedgerError::coinbase_output_count(coinbase_outputs));

  if (h >= L.binding_fork_height) {
    // The search is sure to find an output, because the count above is exactly one.
    const auto cb_out = std::find_if(body.outputs.begin(), body.outputs.end(),
                                     [](const auto& o) { return o.features == OutputFeature::Coinbase; });
    const auto& c = points.output_commits[static_cast<size_t>(cb_out - body.outputs.begin())];
    if (!c) return std::unexpected(LedgerError(K::MalformedOutput));
    const auto& cb_excess = points.excesses[plan.coinbase_kernel];
    // Taking the expected reward out of the coinbase output must leave exactly the coinbase
    // kernel's excess. The balance alone fixes only the total over the block; this ties the amount
    // to that one output.
    if (!cb_excess || !(*c - crypto::mul_base_public(plan.expected_reward) == *cb_excess)) {
      return std::unexpected(LedgerError(K::CoinbaseOpening));
    }
  }

  // Works on a copy, so a failure further down leaves the ledger's accumulator untouched. The two
  // zeros are filled from new_totals below.
  Next next{L.kernel_acc, 0, 0};
  if (!next.kernel_acc.add_all(*excesses, *offset)) return std::unexpected(LedgerError(K::MalformedKernelExcess));

  auto totals = new_totals(L, subsidy, plan.fees);
  if (!totals) return std::unexpected(totals.error());
  next.minted = totals->first;
  next.burned = totals->second;

  // The inputs are distinct here (check_inputs refused a double spend): they are the spent set.
  auto after = L.utxos.sum_after_points(*in_points, *out_points);
  if (!after) return std::unexpected(LedgerError::supply(utxo::SupplyError::MalformedUtxoCommitment));
  // Tests the supply equation on the commitment sum the set would have after the block, so a
  // mismatch is found before any entry moves.
  if (auto r = utxo::supply_equation_holds(*after, next.kernel_acc.kernel_sum, next.minted, next.burned); !r) {
    return std::unexpected(LedgerError::supply(r.error()));
  }
  return next;
}

// ---- The change itself: nothing here can fail. ----

// `unsummed`: the commitment sum is recounted later (a trusted start).
void change(LedgerState& L, const BlockBody& body, uint64_t h, const std::set<types::Bytes32>& spent, const Next& next,
            bool unsummed) {
  // `spent` must hold exactly the body's input commitments, as the callers' duplicate checks leave
  // it. Removal follows the set's order, not the order of the body.
  for (const types::Bytes32& c : spent) {
    if (unsummed) L.utxos.remove_unsummed(c);
    else L.utxos.remove(c);
  }
  for (const auto& o : body.outputs) {
    // The entry records h as its creation height, which is where check_inputs starts counting a
    // coinbase's maturity.
    const UtxoEntry entry{o.output_pk, h, o.features == OutputFeature::Coinbase};
    if (unsummed) L.utxos.insert_unsummed(o.commit.bytes, entry);
    else L.utxos.insert(o.commit.bytes, entry);
  }
  L.kernel_acc = next.kernel_acc;
  L.minted = next.minted;
  L.burned = next.burned;
  // Counts kernels, the coinbase's included, so a block with four kernels adds 4.
  L.tx_count += body.kernels.size();
  L.height = h;
}

// The same with the body's commitments already decoded.
void change(LedgerState& L, const BlockBody& body, const BodyPoints& points, uint64_t h, const Next& next) {
  // Points are matched to inputs and outputs by index, so `points` must have been decoded from
  // this very body. No set of spent commitments is needed, because check_inputs has already
  // refused repeats.
  for (size_t i = 0; i < body.inputs.size(); ++i) L.utxos.remove(body.inputs[i].commit.bytes, points.input_commits[i]);
  for (size_t i = 0; i < body.outputs.size(); ++i) {
    const auto& o = body.outputs[i];
    L.utxos.insert(o.commit.bytes, UtxoEntry{o.output_pk, h, o.features == OutputFeature::Coinbase},
                   points.output_commits[i]);
  }
  L.kernel_acc = next.kernel_acc;
  L.minted = next.minted;
  L.burned = next.burned;
  L.tx_count += body.kernels.size();
  L.height = h;
}

}  // namespace

// Copies only the network-dependent heights and the maturity; the other members keep their default
// values.
LedgerState LedgerState::for_network(types::NetworkId network) {
  const NetworkRules& rules = network_rules(network);
  LedgerState L;
  L.coinbase_maturity = rules.coinbase_maturity;
  L.binding_fork_height = rules.binding_fork_height;
  L.v3_fork_height = rules.v3_fork_height;
  return L;
}

// All bounds are inclusive, and the payload bound applies to each output by itself, not to their
// total.
bool within_limits(const BlockBody& body, const BlockLimits& limits) {
  return body.inputs.size() <= limits.max_inputs && body.outputs.size() <= limits.max_outputs &&
         body.kernels.size() <= limits.max_kernels &&
         std::all_of(body.outputs.begin(), body.outputs.end(),
                     [&](const crypto::Output& o) { return o.payload.size() <= limits.max_payload; });
}

std::expected<void, LedgerError> LedgerState::apply_block(const BlockBody& given, uint64_t h, uint64_t subsidy,
                                                          types::ByteSpan context, unsigned workers,
                                                          const BodyCryptoVerdict* ahead) {
  // Below the binding fork the binding fields are not part of the block's meaning.
  std::optional<BlockBody> stripped;
  // The copy is made only when there is something to strip; otherwise `body` refers to the
  // caller's block.
  if (h < binding_fork_height && given.has_binding_fields()) stripped = given.without_binding_fields();
  const BlockBody& body = stripped ? *stripped : given;
  const bool binding = h >= binding_fork_height;

  auto plan = check_shape(*this, body, h, subsidy);
  if (!plan) return std::unexpected(plan.error());

  // Each point of the body decoded once, ahead when the verdict brought them.
  std::shared_ptr<const BodyPoints> points;
  // Points brought by the verdict describe the block as given, so they are not used once fields
  // were stripped, and they must fit the body even then. In the other cases everything is decoded
  // here.
  if (!stripped && ahead && ahead->points && ahead->points->fits(body)) points = ahead->points;
  else points = std::make_shared<const BodyPoints>(BodyPoints::of(body));

  // When the batch does not hold, that alone refuses nothing: the checks below then verify element
  // by element and report the first one that fails.
  const detail::BodyVerdict batch = detail::verify_body_batch(body, *points, *this, binding, context, workers, ahead);
  if (auto r = check_kernels(body, *points, h, batch.holds); !r) return r;
  if (auto r = check_outputs(body, *points, utxos, context, batch.holds); !r) return r;
  // On this path the set serves only to find repeated inputs; the change step below walks the body
  // instead.
  std::set<types::Bytes32> spent;
  if (auto r = check_inputs(body.inputs, *this, h, binding, spent, batch.holds); !r) return r;
  if (binding) {
    if (auto r = tx::detail::key_balance_decoded(body.inputs, points->input_keys, points->ephemeral_keys,
                                                 body.stealth_offset, body.kernels, batch.stealth_excesses);
        !r) {
      return std::unexpected(LedgerError::binding(r.error()));
    }
  }

  auto next = check_sums(*this, body, *points, h, subsidy, *plan);
  if (!next) return std::unexpected(next.error());

  // Must come before the change: removing an input loses its key, height and coinbase flag, and
  // the block carries only the commitment.
  auto undo = capture_undo(body);
  if (!undo) return std::unexpected(undo.error());
  change(*this, body, *points, h, *next);
  // check_sums tested a predicted commitment sum; this tests the set as it really stands after the
  // change, and a mismatch puts the old state back.
  if (auto r = utxo::verify_supply_invariant(utxos, kernel_acc.kernel_sum, minted, burned); !r) {
    rewind(*undo);
    return std::unexpected(LedgerError::supply(r.error()));
  }
  return {};
}

// Does not look at signatures, range proofs, maturity, canonical order, size limits, the claimed
// reward or the balance, so its caller must have other grounds for accepting the block. It still
// refuses repeated or absent inputs, duplicate outputs and minting beyond the cap.
std::expected<void, LedgerError> LedgerState::apply_block_state_only(const BlockBody& body, uint64_t h,
                                                                     uint64_t subsidy,
                                                                     const types::Bytes32* trusted_kernel_sum) {
  if (body.outputs.empty() || body.kernels.empty()) return std::unexpected(LedgerError(K::NoTransactions));
  const auto coinbase_kernels = std::count_if(body.kernels.begin(), body.kernels.end(),
                                              [](const auto& k) { return k.feature == KernelFeature::Coinbase; });
  if (coinbase_kernels != 1) return std::unexpected(LedgerError(K::CoinbaseNotFirst));
  utxos.set_leaf_v2(leaf_v3_at(h));

  const uint64_t fees = fee_sum_wrapping(body.kernels);
  if (mint_exceeds_cap(minted, subsidy)) return std::unexpected(LedgerError(K::CapExceeded));

  std::set<types::Bytes32> spent;
  for (const Input& in : body.inputs) {
    if (!spent.insert(in.commit.bytes).second) return std::unexpected(LedgerError(K::DoubleSpend));
    if (!utxos.contains(in.commit.bytes)) return std::unexpected(LedgerError::missing_input(in.commit.bytes));
  }
  // An output that repeated an unspent commitment would be dropped by insert while the
  // undo record still listed it as created, so a later rewind would delete the older,
  // still unspent output. No valid block does this; refuse it as apply_block does.
  {
    std::set<types::Bytes32> seen;
    for (const auto& o : body.outputs) {
      if (!seen.insert(o.commit.bytes).second || utxos.contains(o.commit.bytes)) {
        return std::unexpected(LedgerError::duplicate_output(o.commit.bytes));
      }
    }
  }

  Next next{kernel_acc, 0, 0};
  if (trusted_kernel_sum) {
    // The given sum replaces the old one instead of being added to it, so it must already include
    // this block. The count still advances by the block's own kernels.
    next.kernel_acc.kernel_sum = *trusted_kernel_sum;
    next.kernel_acc.kernel_count += body.kernels.size();
  } else {
    for (const auto& k : body.kernels) {
      if (!next.kernel_acc.add(k.excess.bytes)) return std::unexpected(LedgerError(K::MalformedKernelExcess));
    }
    // Below the binding fork the offset is left out of the accumulator.
    if (h >= binding_fork_height) {
      auto offset = tx::offset_point_h(body.kernel_offset);
      if (!offset) return std::unexpected(LedgerError::binding(offset.error()));
      if (!next.kernel_acc.add_offset(*offset)) return std::unexpected(LedgerError(K::MalformedKernelExcess));
    }
  }
  auto totals = new_totals(*this, subsidy, fees);
  if (!totals) return std::unexpected(totals.error());
  next.minted = totals->first;
  next.burned = totals->second;

  // With a given kernel sum the entries move without updating the set's commitment sum, so that
  // sum cannot be relied on until it is recounted. Up to here only the leaf setting has changed.
  change(*this, body, h, spent, next, trusted_kernel_sum != nullptr);
  return {};
}

namespace {

// Each input's entry in input order, handed to `spend`; the first repeated input is a
// double spend, the first absent one a missing input.
std::expected<void, LedgerError> each_spent(const UtxoSet& utxos, const BlockBody& body, auto&& spend) {
  // On failure `spend` may already have run for earlier inputs, so callers must drop what they
  // collected.
  std::set<types::Bytes32> seen;
  for (const Input& in : body.inputs) {
    if (!seen.insert(in.commit.bytes).second) return std::unexpected(LedgerError(K::DoubleSpend));
    const UtxoEntry* entry = utxos.get(in.commit.bytes);
    if (!entry) return std::unexpected(LedgerError::missing_input(in.commit.bytes));
    spend(in.commit.bytes, *entry);
  }
  return {};
}

}  // namespace

std::expected<void, LedgerError> LedgerState::check_spends(const BlockBody& body) const {
  // The empty callback leaves just the verdict: each input is present and none is repeated.
  return each_spent(utxos, body, [](const types::Bytes32&, const UtxoEntry&) {});
}

// Call it on the state just before the block is applied; the totals and the height are stored as
// they are now, not as differences.
std::expected<StateUndo, LedgerError> LedgerState::capture_undo(const BlockBody& body) const {
  StateUndo undo;
  undo.spent.reserve(body.inputs.size());
  auto spent = each_spent(utxos, body, [&](const types::Bytes32& c, const UtxoEntry& e) { undo.spent.emplace_back(c, e); });
  if (!spent) return std::unexpected(spent.error());
  undo.created.reserve(body.outputs.size());
  for (const auto& o : body.outputs) undo.created.push_back(o.commit.bytes);
  undo.kernel_acc = kernel_acc;
  undo.minted = minted;
  undo.burned = burned;
  undo.tx_count = tx_count;
  undo.height = height;
  return undo;
}

// Fits only the state directly after the block the record was taken for, so several blocks are
// undone newest first. Created outputs go before spent ones return; in the other order a
// commitment in both lists would be deleted again.
void LedgerState::rewind(const StateUndo& undo) {
  for (const types::Bytes32& c : undo.created) utxos.remove(c);
  for (const auto& [c, entry] : undo.spent) utxos.insert(c, entry);
  kernel_acc = undo.kernel_acc;
  minted = undo.minted;
  burned = undo.burned;
  tx_count = undo.tx_count;
  height = undo.height;
  // Has to follow the line that restores the height, because the leaf setting is derived from it.
  utxos.set_leaf_v2(leaf_v3_at(height));
}

// Covers only what depends on the ledger, together with the input signatures; range proofs, kernel
// signatures and the balance are not looked at here.
std::expected<void, LedgerError> LedgerState::check_tx_state(const Transaction& tx, uint64_t h) const {
  if (std::any_of(tx.kernels.begin(), tx.kernels.end(),
                  [](const auto& k) { return k.feature == KernelFeature::Coinbase; })) {
    return std::unexpected(LedgerError(K::CoinbaseInMempool));
  }
  if (h >= v3_fork_height && std::any_of(tx.outputs.begin(), tx.outputs.end(), [](const auto& o) {
        return o.payload.size() > kLimitsFromV3.max_payload;
      })) {
    return std::unexpected(LedgerError(K::SizeLimits));
  }
  // A transaction that carries the full binding fields has its key signatures checked even below
  // the fork.
  const bool binding = h >= binding_fork_height || tx.has_full_binding();
  std::set<types::Bytes32> spent;
  if (auto r = check_inputs(tx.inputs, *this, h, binding, spent); !r) return r;
  for (const auto& o : tx.outputs) {
    if (utxos.contains(o.commit.bytes)) return std::unexpected(LedgerError::duplicate_output(o.commit.bytes));
  }
  return {};
}

// Keys come back in input order, as verify_input_signatures expects them. With the keys copied
// out, the signatures can be verified later without access to the ledger.
std::expected<std::vector<types::Bytes32>, LedgerError> LedgerState::input_keys(const Transaction& tx) const {
  std::vector<types::Bytes32> keys;
  keys.reserve(tx.inputs.size());
  for (const Input& in : tx.inputs) {
    const UtxoEntry* entry = utxos.get(in.commit.bytes);
    if (!entry) return std::unexpected(LedgerError::missing_input(in.commit.bytes));
    keys.push_back(entry->output_pk);
  }
  return keys;
}

// The leaf setting is worked out from the current height rather than taken from the last
// set_leaf_v2 call, which a refused block may have made for another height.
types::Hash256 LedgerState::utxo_root(unsigned workers) const { return utxos.root_with(leaf_v3_at(height), workers); }

std::expected<void, LedgerError> verify_input_signatures(std::span<const Input> inputs, std::span<const types::Bytes32> keys,
                                                         bool binding) {
  // Keys are paired with inputs by index, so a length mismatch is refused before the loop could
  // read past the shorter span.
  if (keys.size() != inputs.size()) return std::unexpected(LedgerError(K::InvalidInputSignature));
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!Transaction::verify_input_signature(inputs[i], keys[i])) {
      return std::unexpected(LedgerError(K::InvalidInputSignature));
    }
    if (binding && !Transaction::verify_input_key(inputs[i], keys[i])) {
      return std::unexpected(LedgerError(K::InvalidInputKeySignature));
    }
  }
  return {};
}

}  // namespace quintaros::ledger
