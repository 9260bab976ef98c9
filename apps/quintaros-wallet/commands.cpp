/*
 * Carries one wallet command from raw arguments to an exit status. wallet_main parses the
 * arguments, fills Settings with the chosen or default paths and addresses, and hands both to run.
 * That answers the commands that need no wallet first, then opens the wallet and passes it to
 * run_on_wallet, which picks the handler by the command's type. Failures travel back as Result
 * values, and wallet_main alone turns them into the error report and status 1. Command results go
 * to io.out; notices, warnings and errors go to io.err.
 */
#include "quintaros-wallet/commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "consensus/params.h"
#include "receipt/evidence.h"
#include "receipt/receipt.h"
#include "rpc/node_results.h"
#include "storage/data_dir.h"
#include "types/amount.h"
#include "types/json_partial.h"
#include "types/json_writer.h"
#include "types/record.h"
#include "types/processors.h"
#include "wallet/send.h"
#include "types/utf8.h"
#include "wallet/counter_status.h"
#include "wallet/sync.h"
#include "wallet/text.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {

namespace {

using wallet::NodeClient;
using wallet::Result;
using wallet::Wallet;

// Merges several lambdas into one callable for std::visit. Overload resolution then picks the
// lambda for the command's type, and a lambda naming that type beats a generic one taking `const
// auto&`.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Everything a handler needs besides the wallet and the command. The three pointers are borrowed
// from wallet_main's reference parameters and are set before run is called, so handlers use them
// without a null check.
struct Settings {
  std::filesystem::path datadir;
  types::NetworkId network;
  std::string seed_file;
  std::string rpc;
  const types::Environment* env;
  const types::Clock* clock;
  storage::Env* files;
  Io io;
};

std::string amount(uint64_t darks) { return types::Amount{darks}.to_string(); }

// Sends the method with an empty parameter object and prints the node's reply as it came, without
// looking at any field. The call's error is rebuilt as a types::Error from its message.
Result<void> print_node_result(const Settings& s, std::string_view method) {
  auto r = NodeClient(s.rpc, *s.env).call(method, types::JsonAny::object({}));
  if (!r) return std::unexpected(types::Error(r.error().message));
  fmt::print(s.io.out, "{}\n", r->dump_pretty());
  return {};
}

// Progress goes to stderr with the other notices, so stdout keeps only the result.
wallet::SyncOptions sync_options(const Settings& s) {
  return {.thread_limit = types::worker_count(), .notices = s.io.err, .progress = s.io.err, .clock = s.clock};
}

constexpr std::string_view kCheckoutOnMainnet =
    "the checkout commands are a devnet/testnet prototype and are not enabled on mainnet";

// Takes the Result itself, so the two prove calls can be passed straight in and their errors go
// back unchanged.
Result<void> print_receipt(const Settings& s, Result<receipt::PaymentReceipt> r) {
  if (!r) return std::unexpected(r.error());
  fmt::print(s.io.out, "{}\n", r->to_json());
  return {};
}

// Opens no wallet file. The file is read whole but never past the evidence tool's
// receipt limit, so a wrong or hostile path cannot exhaust memory.
Result<void> verify_receipt(const Settings& s, const VerifyReceipt& v) {
  // A file that is no receipt is named, with where receipts come from, above the reason.
  const std::string not_receipt =
      fmt::format("--file {} is not one receipt as the wallet writes it (prove-output or export-receipt)",
                  storage::display_path(v.file));
  auto bytes = receipt::read_bounded(v.file.string(), receipt::kReceiptFileLimit);
  if (!bytes) {
    // A system failure already names the file above the system's words.
    if (bytes.error().kind != receipt::EvidenceError::Kind::TooLarge) return std::unexpected(bytes.error().error);
    // An oversized file could be read but cannot be a receipt, so it gets the same heading as bad
    // UTF-8 and a failed parse below.
    return std::unexpected(types::Error(bytes.error().error.message()).context(not_receipt));
  }
  // A view into `bytes`, not a copy, so it is usable only while `bytes` lives.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!types::is_valid_utf8(text)) return std::unexpected(types::Error("stream did not contain valid UTF-8").context(not_receipt));
  auto r = receipt::read_receipt(*bytes);
  if (!r) return std::unexpected(types::Error(r.error().to_string()).context(not_receipt));
  // From here on the file has parsed as a receipt. A failed check is therefore reported without
  // the not_receipt heading.
  auto checked = receipt::check_receipt(*r);
  if (!checked) return std::unexpected(checked.error().to_error());
  fmt::print(s.io.out, "{}", receipt::verified_text(*r, *checked));
  return {};
}

Result<void> add_invoice(const Settings& s, Wallet& w, const Invoice& order) {
  // Read once, so that the creation and expiry times count from the same instant.
  const uint64_t now = s.clock->now_unix();
  wallet::counter::Invoice invoice;
  invoice.reference = order.reference;
  invoice.amount_darks = order.darks;
  invoice.description = order.description;
  invoice.created_unix = now;
  if (order.expires_in) {
    uint64_t expires = 0;
    // The expiry saturates instead of wrapping. With now = 1,700,000,000, a lifetime of 3,600
    // gives 1,700,003,600. A lifetime of UINT64_MAX would wrap to 1,699,999,999, one second in the
    // past, so it becomes UINT64_MAX instead.
    invoice.expires_unix = __builtin_add_overflow(now, *order.expires_in, &expires) ? UINT64_MAX : expires;
  }
  if (auto added = w.add_invoice(invoice); !added) return added;
  auto own = crypto::Address::decode(w.address_string());
  if (!own) return std::unexpected(types::Error(fmt::format("own address: {}", crypto::message(own.error()))));
  // Relies on add_invoice appending: the last invoice in the file is taken to be the one just
  // added. Storing invoices in another order would print a request for the wrong one.
  const auto request = wallet::counter::request_for(w.file().invoices.back(), *own, w.network());
  fmt::print(s.io.out, "{}\n", request.to_uri());
  // Flushed before writing to the other stream, so that the request comes ahead of the notice when
  // both end up in one terminal or log.
  std::fflush(s.io.out);
  fmt::print(s.io.err,
             "\nA request is not a payment. Run `till` to see whether it was paid\n"
             "and whether the payment meets your confirmation policy (reorg risk remains).\n");
  return {};
}

// `text` followed by blanks up to `width` characters; longer texts are kept whole.
std::string padded(std::string text, size_t width) {
  // Counts characters, not bytes, so that multi-byte text still lines up. "INV-7" padded to 16
  // gets 11 blanks.
  const size_t n = wallet::count_chars(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// Scans first, then asks the node for its tip, and judges each invoice against that one height and
// the confirmations asked for. A till without invoices prints nothing and succeeds.
Result<void> run_till(const Settings& s, Wallet& w, const NodeClient& node, const Till& till) {
  if (auto n = wallet::sync(w, node, w.file().birth_height, sync_options(s)); !n) return std::unexpected(n.error());
  auto reply = node.call("status", types::JsonAny::object({}));
  if (!reply) return std::unexpected(types::Error(reply.error().message));
  const auto status = types::read_partial<rpc::StatusResult>(*reply, &rpc::StatusResult::tip_height);
  // A partial read accepts a reply that lacks the field, so its presence is tested here. Otherwise
  // a missing height could pass for a real one and distort the confirmation count.
  if (!status.has(&rpc::StatusResult::tip_height)) return std::unexpected(types::Error("node did not report its tip height"));
  const uint64_t tip_height = status.value.tip_height;
  for (const auto& [invoice, st] : w.till(s.clock->now_unix())) {
    const auto settled = wallet::counter::settlement(st, tip_height, till.confirmations);
    if (till.json) {
      const auto line = wallet::counter::invoice_line(invoice, st, settled, tip_height);
      fmt::print(s.io.out, "{}\n", types::to_json_string(line));
    } else {
      fmt::print(s.io.out, "{} {} {}\n", padded(invoice.reference, 16), padded(st.headline(), 28), settled.headline());
    }
  }
  return {};
}

Result<void> run_on_wallet(const Settings& s, Wallet& w, const Commands& command) {
  const NodeClient node(s.rpc, *s.env);
  // The last lambda takes the types that run has already answered. It also accepts any type
  // without a lambda of its own, so a new command needs one here, or it would print nothing and
  // report success.
  return std::visit(
      Overload{
          [&](const Init&) -> Result<void> {
            // Only prints: run has already opened the wallet by the time this is reached.
            fmt::print(s.io.out, "wallet......... {}\n", storage::display_path(w.seed_path()));
            fmt::print(s.io.out, "network........ {}\n", types::name(w.network()));
            fmt::print(s.io.out, "address........ {}\n", w.address_string());
            fmt::print(s.io.out, "\nBack up the seed file. Losing it loses the coins permanently.\n");
            return {};
          },
          [&](const Address&) -> Result<void> {
            fmt::print(s.io.out, "{}\n", w.address_string());
            return {};
          },
          [&](const ExportViewKey&) -> Result<void> {
            // The key alone goes to stdout and the warning to stderr, so redirecting the output
            // captures just the key.
            std::string key = w.view_key_string();
            fmt::print(s.io.out, "{}\n", key);
            std::fflush(s.io.out);
            fmt::print(s.io.err,
                       "\nThis key reveals every amount and memo you send or receive.\n"
                       "It cannot spend. Share it only with someone you want to have that view.\n");
            return {};
          },
          [&](const Sync&) -> Result<void> {
            auto n = wallet::sync(w, node, w.file().birth_height, sync_options(s));
            if (!n) return std::unexpected(n.error());
            // Height and balance are read after the sync and so include what it found; *n is the
            // number of new outputs.
            fmt::print(s.io.out, "scanned to height {}\nnew outputs.... {}\nbalance........ {}\n", w.file().scanned_to,
                       *n, amount(w.balance()));
            return {};
          },
          [&](const Follow&) -> Result<void> { return wallet::follow(w, node, s.io.out, sync_options(s)); },
          [&](const Rescan&) -> Result<void> {
            if (auto reset = w.reset_scan(); !reset) return reset;
            // Starts at height 0, where Sync starts at the wallet's birth height, so the blocks
            // before that height are scanned too. A failed reset returns before any scanning.
            auto n = wallet::sync(w, node, 0, sync_options(s));
            if (!n) return std::unexpected(n.error());
            fmt::print(s.io.out, "rescanned from genesis, found {} output(s)\nbalance........ {}\n", *n,
                       amount(w.balance()));
            return {};
          },
          [&](const Balance&) -> Result<void> {
            fmt::print(s.io.out, "{}\noutputs........ {}\n", amount(w.balance()), w.spendable_count());
            return {};
          },
          [&](const Outputs&) -> Result<void> {
            for (const auto& o : w.file().outputs) {
              // The value is right-aligned in 18 columns, the commitment is cut to its first 16
              // hex digits, and the memo appears only when there is one.
              fmt::print(s.io.out, "{} {:>18}  height={:<8} {}{}\n", o.spent ? "spent " : "unspent", amount(o.value),
                         o.height, o.commit.to_hex().substr(0, 16), o.memo.empty() ? "" : "  memo: " + o.memo);
            }
            return {};
          },
          [&](const Send& send) -> Result<void> {
            uint64_t darks = send.amount;
            // Without the darks switch the amount is in whole coins: 5 becomes 5 * kDarksPerCoin.
            // A product beyond 64 bits is refused, since the wrapped value would send a wrong
            // amount. The fee is in darks either way.
            if (!send.darks && __builtin_mul_overflow(send.amount, types::kDarksPerCoin, &darks))
              return std::unexpected(types::Error("amount overflow"));
            return wallet::send_payment(w, node, wallet::SendOrder{send.to, darks, send.fee_darks, send.memo},
                                        *s.clock, s.io.out);
          },
          [&](const ProveOutput& p) -> Result<void> { return print_receipt(s, w.prove_output(p.commit)); },
          [&](const ExportReceipt& e) -> Result<void> { return print_receipt(s, w.prove_history(e.txid)); },
          [&](const Invoice& i) -> Result<void> { return add_invoice(s, w, i); },
          [&](const Till& t) -> Result<void> { return run_till(s, w, node, t); },
          [&](const auto&) -> Result<void> { return {}; },
      },
      command);
}

// The order of the checks matters. The first four commands return before a wallet is opened, so
// they work without a seed file, and the checkout refusal on mainnet also comes before any wallet
// file is touched.
Result<void> run(const Settings& s, const Commands& command) {
  if (std::holds_alternative<About>(command)) {
    fmt::print(s.io.out, "QUINTAROSCOIN (TAVRO) wallet\nProtocol v{}\n", consensus::kProtocolVersion);
    fmt::print(s.io.out, "Shielded by default \u00b7 100% fee burn \u00b7 RPC {}\n", s.rpc);
    return {};
  }
  if (std::holds_alternative<NodeStatus>(command)) return print_node_result(s, "status");
  if (std::holds_alternative<VerifySupply>(command)) return print_node_result(s, "verify_supply");
  if (const auto* v = std::get_if<VerifyReceipt>(&command)) return verify_receipt(s, *v);
  if ((std::holds_alternative<Invoice>(command) || std::holds_alternative<Till>(command)) &&
      s.network == types::NetworkId::Mainnet)
    return std::unexpected(types::Error(std::string(kCheckoutOnMainnet)));
  auto w = Wallet::open_at(s.datadir, s.network, s.seed_file, *s.files);
  if (!w) return std::unexpected(w.error());
  for (const std::string& notice : w->notices()) fmt::print(s.io.err, "{}\n", notice);
  return run_on_wallet(s, *w, command);
}

}  // namespace

std::string default_rpc(types::NetworkId network) {
  return fmt::format("127.0.0.1:{}", consensus::params_for(network).rpc_port);
}

int wallet_main(std::span<const std::string> args, const types::Environment& env, const types::Clock& clock,
                storage::Env& files, Io io) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), io.out);
    std::fputs(exit->err.c_str(), io.err);
    return exit->status;
  }
  // Refers into `parsed`, which must outlive it; the command is passed on to run from there.
  const Cli& cli = std::get<Cli>(parsed);
  Settings s;
  s.datadir = cli.datadir ? *cli.datadir : storage::default_data_dir(cli.network, env);
  s.network = cli.network;
  s.seed_file = cli.seed_file;
  s.rpc = cli.rpc ? *cli.rpc : default_rpc(cli.network);
  s.env = &env;
  s.clock = &clock;
  s.files = &files;
  s.io = io;
  auto r = run(s, cli.command);
  // Flushed before the report, so that output printed ahead of a failure also appears ahead of its
  // error.
  std::fflush(io.out);
  if (!r) {
    std::fputs((r.error().report() + "\n").c_str(), io.err);
    return 1;
  }
  return 0;
}

}  // namespace quintaros::wallet_app
