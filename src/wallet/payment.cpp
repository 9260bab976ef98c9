// Coin selection: which owned outputs a payment spends.
#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "consensus/params.h"
#include "ledger/builder.h"
#include "types/amount.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

namespace {

// The position is an index into `file_.outputs`, so the heap and the sort move two integers and
// not the owned output with its memo and secrets in hex.
struct Candidate {
  size_t position;
  uint64_t value;
};

// Orders by value, largest first, then by position, earliest first: the front is best.
bool better(const Candidate& a, const Candidate& b) {
  return a.value != b.value ? a.value > b.value : a.position < b.position;
}

// A wrapped sum would make a huge balance look smaller than `need`; holding at UINT64_MAX keeps
// the comparisons below right.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Takes the largest spendable outputs first until they cover amount plus fee: with values 5, 9 and
// 3 and a need of 12 it chooses 9 and 5. The method is const and marks nothing as spent or
// reserved.
Result<ledger::tx::Transaction> Wallet::create_payment(const crypto::Address& to, uint64_t amount, uint64_t fee,
                                                       types::ByteSpan memo) const {
  using ledger::builder::kMaxInputs;
  uint64_t need = 0;
  if (__builtin_add_overflow(amount, fee, &need)) return std::unexpected(types::Error("amount overflow"));
  const auto held = pending_input_commits();
  const std::set<std::string> reserved(file_.reserved.begin(), file_.reserved.end());

  // The kept set is a heap whose front is the worst candidate, so a better newcomer
  // replaces it: of equal values the later position is the worse.
  std::vector<Candidate> kept;
  // Counts the outputs that do not fit in `kept` too, so that a failure can tell too little money
  // from too many small outputs.
  uint64_t total = 0;
  for (size_t i = 0; i < file_.outputs.size(); ++i) {
    const OwnedOutput& o = file_.outputs[i];
    if (o.spent || held.contains(o.commit) || reserved.contains(o.commit.to_hex())) continue;
    total = saturating_add(total, o.value);
    const Candidate c{i, o.value};
    if (kept.size() < kMaxInputs) {
      kept.push_back(c);
      std::push_heap(kept.begin(), kept.end(), better);
    } else if (c.value > kept.front().value) {
      // The pop moves the worst candidate to the back, where it is overwritten. Positions only
      // rise in this loop, so a newcomer of equal value is the worse one and the strict comparison
      // is enough.
      std::pop_heap(kept.begin(), kept.end(), better);
      kept.back() = c;
      std::push_heap(kept.begin(), kept.end(), better);
    }
  }
  std::sort(kept.begin(), kept.end(), better);

  std::vector<ledger::builder::Spendable> chosen;
  uint64_t sum = 0;
  for (const Candidate& c : kept) {
    if (sum >= need) break;
    const OwnedOutput& o = file_.outputs[c.position];
    auto blind = owned_scalar(o.blind_hex);
    if (!blind) return std::unexpected(blind.error());
    auto offset = owned_scalar(o.key_offset_hex);
    if (!offset) return std::unexpected(offset.error());
    crypto::Scalar x = keys_->spend_secret() + *offset;
    chosen.emplace_back(o.commit, *blind, x, o.value);
    // The spendable has been built by now, so the local copies of the secrets are cleared before
    // the next turn.
    blind->wipe();
    offset->wipe();
    x.wipe();
    sum = saturating_add(sum, o.value);
  }
  if (sum < need) {
    // `kept` holds the largest outputs, so when it falls short while `total` suffices, no other
    // choice of kMaxInputs outputs would do either.
    if (total < need)
      return std::unexpected(types::Error(
          fmt::format("insufficient funds: have {}, need {}", types::Amount{total}, types::Amount{need})));
    return std::unexpected(types::Error(fmt::format(
        "This payment would need more than {} coins (inputs), the most one transaction may spend. Your balance is "
        "spread over many small outputs, such as mining rewards. Send a smaller amount first, or send several "
        "payments in parts.",
        kMaxInputs)));
  }
  auto tx = ledger::builder::build_payment(chosen, to, amount, fee, memo, keys_->address(),
                                           consensus::params_for(network_).network_tag);
  if (!tx) return std::unexpected(types::Error(tx.error().to_string()));
  return std::move(*tx);
}

}  // namespace quintaros::wallet
