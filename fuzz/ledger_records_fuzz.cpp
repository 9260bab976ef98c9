// Transactions, inputs and block bodies from arbitrary bytes, as JSON text and (inputs and
// bodies; a transaction has no binary form) as binary. A record that reads must write
// back to a form that reads to the same record.
#include <cstddef>
#include <cstdint>

#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quintaros;
  const types::ByteSpan in(data, size);
  fuzz::check_json<ledger::tx::Transaction>(in);
  fuzz::check_json<ledger::tx::Input>(in);
  fuzz::check_json<ledger::aggregate::BlockBody>(in);
  fuzz::check_binary<ledger::tx::Input>(in);
  fuzz::check_binary<ledger::aggregate::BlockBody>(in);
  return 0;
}
