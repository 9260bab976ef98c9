/*
 * Parses the arguments, runs the start-up checks and dispatches the chosen command; the text or
 * the error comes back as one std::expected, which till_main prints. Start-up runs ahead of the
 * dispatch, so even printing the address needs it to succeed. The address and invoice commands
 * then make no RPC call here, while the till command reads the invoices, replays the node's chain
 * and reports the two together. The environment, the clock, the storage for new invoices, the
 * limits and both output streams come in through Seams.
 */
#include "quintaros-till/commands.h"

#include <fmt/format.h>

#include "quintaros-till/cli.h"
#include "quintaros-till/invoice_files.h"
#include "quintaros-till/replay.h"
#include "quintaros-till/report.h"
#include "quintaros-till/startup.h"

namespace quintaros::till_app {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the call operator by command
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::expected<std::string, types::Error> run_till(const Till& till, const std::string& rpc_address, const TillCommand& cmd,
                                           const Seams& seams) {
  // Checked first, so a bad count fails before an invoice is read or the node is called; 0 and
  // kMaxConfirmations + 1 are both refused.
  if (cmd.confirmations == 0 || cmd.confirmations > kMaxConfirmations)
    return std::unexpected(types::Error(std::string(msg::kInvalidConfirmations)));
  auto invoices = read_invoices(till.invoices);
  if (!invoices) return std::unexpected(invoices.error());
  const NodeCall node = [&](std::string_view method, const types::JsonAny& params) {
    return rpc(rpc_address, method, params, *seams.env, seams.rpc_limits);
  };
  const PageCall pages = [&](uint64_t from, uint64_t limit) {
    return rpc_page(rpc_address, from, limit, *seams.env, seams.rpc_limits);
  };
  auto replayed = replay(node, pages, till.key, *seams.clock, seams.root_workers);
  if (!replayed) return std::unexpected(replayed.error());
  return report(*invoices, replayed->incoming, replayed->tip, cmd.confirmations, cmd.json, *seams.clock);
}

std::expected<std::string, types::Error> run(const Cli& cli, const Seams& seams) {
  auto till = start_up(cli.network, cli.datadir, cli.view_key_file);
  if (!till) return std::unexpected(till.error());
  // Every visitor must return the same type, so the lambdas that return a plain string name the
  // std::expected type themselves.
  return std::visit(
      Overload{
          [&](const AddressCommand&) -> std::expected<std::string, types::Error> { return till->address.encode() + "\n"; },
          [&](const InvoiceCommand& cmd) -> std::expected<std::string, types::Error> {
            auto invoice = create_invoice(*seams.files, till->invoices, cmd, *seams.clock);
            if (!invoice) return std::unexpected(invoice.error());
            return wallet::counter::request_for(*invoice, till->address, types::NetworkId::Devnet).to_uri() + "\n";
          },
          [&](const TillCommand& cmd) { return run_till(*till, cli.rpc, cmd, seams); },
      },
      cli.command);
}

}  // namespace

int till_main(std::span<const std::string> args, const Seams& seams) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), seams.out);
    std::fputs(exit->err.c_str(), seams.err);
    return exit->status;
  }
  auto out = run(std::get<Cli>(parsed), seams);
  if (!out) {
    std::fputs((out.error().report() + "\n").c_str(), seams.err);
    return 1;
  }
  std::fputs(out->c_str(), seams.out);
  std::fflush(seams.out);
  return 0;
}

}  // namespace quintaros::till_app
