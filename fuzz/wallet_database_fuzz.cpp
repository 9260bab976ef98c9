// The wallet's readers of outside bytes: the database file (and the invoice records in
// it, which the till also reads from files of its own) and a node's reply line. And the
// writer of the database: records made from the input's bytes, as any command might fill
// them, are either refused by the save's text or read back whole, so no save can write a
// database that the opening refuses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "round_trip.h"
#include "wallet/counter.h"
#include "wallet/rpc_client.h"
#include "types/utf8.h"
#include "wallet/wallet_file.h"

using namespace quintaros;

namespace {

// Records whose texts, numbers and flags come from the input.
wallet::WalletFile records_from(FuzzedDataProvider& in) {
  auto text = [&] { return in.ConsumeRandomLengthString(80); };
  wallet::WalletFile f;
  f.scanned_to = in.ConsumeIntegral<uint64_t>();
  f.birth_height = in.ConsumeIntegral<uint64_t>();
  f.scanned_tip = text();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    wallet::OwnedOutput& o = f.outputs.emplace_back();
    o.commit.bytes.fill(in.ConsumeIntegral<uint8_t>());
    o.value = in.ConsumeIntegral<uint64_t>();
    o.blind_hex = text();
    o.key_offset_hex = text();
    o.memo = text();
    o.height = in.ConsumeIntegral<uint64_t>();
    o.spent = in.ConsumeBool();
    o.is_coinbase = in.ConsumeBool();
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    wallet::HistoryEntry& h = f.history.emplace_back();
    h.direction = static_cast<wallet::Direction>(in.ConsumeIntegralInRange(0, 2));
    h.amount = in.ConsumeIntegral<uint64_t>();
    h.fee = in.ConsumeIntegral<uint64_t>();
    h.memo = text();
    if (in.ConsumeBool()) h.height = in.ConsumeIntegral<uint64_t>();
    h.txid = text();
    h.timestamp = in.ConsumeIntegral<uint64_t>();
    for (int k = in.ConsumeIntegralInRange(0, 2); k > 0; --k) h.spent_commits.emplace_back().bytes.fill(in.ConsumeIntegral<uint8_t>());
    if (in.ConsumeBool()) h.raw = text();
    h.quarantined = in.ConsumeBool();
    h.failed = in.ConsumeBool();
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) f.reserved.push_back(text());
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    wallet::counter::Invoice& i = f.invoices.emplace_back();
    i.reference = text();
    if (in.ConsumeBool()) i.amount_darks = in.ConsumeIntegral<uint64_t>();
    i.description = text();
    i.created_unix = in.ConsumeIntegral<uint64_t>();
    if (in.ConsumeBool()) i.expires_unix = in.ConsumeIntegral<uint64_t>();
    if (in.ConsumeBool()) i.closed_note = text();
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    wallet::AirSignature a;
    a.intent = text();
    a.raw = text();
    f.air_signed[text()] = a;
  }
  return f;
}

void check_writer(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const wallet::WalletFile f = records_from(in);
  const auto text = wallet::database_text(f);
  if (!text) {
    // Refused only for a text that is not UTF-8.
    if (types::is_valid_utf8(wallet::write_wallet_file(f))) std::abort();
    return;
  }
  auto again = wallet::read_wallet_file(*text);
  if (!again || !(*again == f)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_writer(data, size);
  const types::ByteSpan in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = wallet::read_wallet_file(text)) {
    // The writer leaves out a journal without records, which then reads as version 1.
    if (f->swap_journal.records.empty()) f->swap_journal.v = 1;
    for (const auto& written : {wallet::write_wallet_file(*f), types::to_json_string(*f)}) {
      auto again = wallet::read_wallet_file(written);
      if (!again || !(*again == *f)) std::abort();
    }
  } else if (f.error().message.empty()) {
    std::abort();
  }
  fuzz::check_json<wallet::counter::Invoice>(in, fuzz::PrettyJson::Check);
  if (auto reply = wallet::parse_reply(text); !reply && reply.error().message.empty()) std::abort();
  return 0;
}
