// The wallet's readers of outside bytes: the database file (and the invoice records in
// it, which the till also reads from files of its own) and a node's reply line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "round_trip.h"
#include "wallet/counter.h"
#include "wallet/rpc_client.h"
#include "wallet/wallet_file.h"

using namespace quintaros;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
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
