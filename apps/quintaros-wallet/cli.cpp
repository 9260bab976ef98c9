/*
 * Turns the process arguments into one typed command, or into a ParseExit that says what to print.
 * parse_cli builds the CLI11 program, binds its options to local variables, parses, and then
 * copies the results into a Cli whose variant holds the chosen subcommand. Numbers travel as text
 * until that last step, where parse_u64 accepts or refuses them. The subcommands are told apart by
 * the order in which they were added, so the name table, the add() calls, the switch and the
 * Commands variant have to stay in the same order.
 */
#include "quintaros-wallet/cli.h"

// CLI11 trips the null-dereference analysis inside its own string helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include <array>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/app_support.h"
#include "types/utf8.h"

namespace quintaros::wallet_app {

namespace {

// Listed in the order of the add() calls in parse_cli. Only the length is used, by the
// static_assert at the end, so a new subcommand needs an entry here as well.
constexpr std::array<std::string_view, 17> kNames = {
    "about",       "init",          "address",      "export-view-key", "sync",          "follow",
    "rescan",      "balance",       "outputs",      "send",            "node-status",   "verify-supply",
    "prove-output", "export-receipt", "verify-receipt", "invoice",      "till"};

// Shows the subcommand as required in the program's usage line. CLI11 puts it in brackets because
// parse_cli tells it that zero subcommands are acceptable.
class WalletFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    // Only the program itself has no parent; the usage of a subcommand is returned unchanged.
    if (app->get_parent() == nullptr) {
      const auto at = usage.find(" [SUBCOMMAND]");
      // 13 is the length of " [SUBCOMMAND]" with its leading space and both brackets. If the text
      // is not found, the usage stays as CLI11 made it.
      if (at != std::string::npos) usage.replace(at, 13, " SUBCOMMAND");
    }
    return usage;
  }
};

// The global options live on the program and on every subcommand, bound to the same
// storage, so that they may stand before or after the subcommand's name.
struct Globals {
  // These initial values are the real defaults. The default_str calls in add_to only set what the
  // help shows, so the two must be changed together.
  std::string datadir;
  std::string network = "devnet";
  std::string seed_file = "wallet.seed";
  std::string rpc;
  // One entry for the program and one for each subcommand. CLI11 counts uses per option object, so
  // all of them must be asked to learn whether the option was given.
  std::vector<const CLI::Option*> datadir_options, rpc_options;

  // The options keep references to these members, so this object must stay in place until parsing
  // is over.
  void add_to(CLI::App& app) {
    datadir_options.push_back(app.add_option("--datadir", datadir,
                                             "Directory of the seed and its database. Default: the node's data "
                                             "directory, $HOME/Library/Application Support/quintaros/<network>/q8")
                                  ->type_name("DATADIR"));
    app.add_option("--network", network, "Network of the wallet and of the node it asks")
        ->type_name("NETWORK")
        ->check(CLI::IsMember({"mainnet", "testnet", "devnet"}))
        ->default_str("devnet");
    app.add_option("--seed-file", seed_file,
                   "Seed file, relative to --datadir; created when missing. miner.seed holds the coins a node mined; "
                   "the database is the seed file's name plus .outputs.json")
        ->type_name("SEED_FILE")->default_str("wallet.seed");
    rpc_options.push_back(app.add_option("--rpc", rpc, "quintarosd RPC host:port (default 127.0.0.1:<network rpc port>). Sends QR_RPC_TOKEN as \"auth\" when set")
                              ->type_name("RPC"));
  }
  // Asks for the count and not for the stored text, so that an option that was given can be told
  // from one left out.
  static bool any(const std::vector<const CLI::Option*>& options) {
    for (const auto* o : options)
      if (o->count() > 0) return true;
    return false;
  }
};

using cli::parse_exit;

// A decimal unsigned 64-bit number and nothing else.
bool parse_u64(const std::string& text, uint64_t& out) {
  // The largest value, 18446744073709551615, has 20 digits, so longer text is refused at once,
  // even if it only has leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Both built-ins return true on overflow. For 18446744073709551616 the first 19 digits fit,
    // times ten gives 18446744073709551610, and adding 6 overflows, so it is refused; a final 5
    // would just fit.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) return false;
  }
  // Written on success only; after a refusal the caller's value is unchanged.
  out = v;
  return true;
}

// A text option must be UTF-8: it is stored in the database, which does not open again
// with anything else in it.
std::optional<ParseExit> refuse_non_utf8(CLI::App& app, std::string_view name, const std::string& value) {
  // Empty means accepted; otherwise the caller returns the ParseExit as its own result.
  if (types::is_valid_utf8(value)) return std::nullopt;
  return parse_exit(app, CLI::ValidationError(std::string(name), "the value is not valid UTF-8 text"));
}

// Integer options are read as text and checked after parsing, so that a negative
// number or a fraction is refused whole rather than cut or wrapped.
CLI::Option* add_u64(CLI::App* app, const std::string& name, std::string& storage, const std::string& help = "") {
  // With a string as the target CLI11 converts nothing: "1.5" arrives whole and parse_u64 stops at
  // the point.
  return app->add_option(name, storage, help);
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{"QUINTAROSCOIN wallet", std::string(kProgramName)};
  app.formatter(std::make_shared<WalletFormatter>());
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // At most one subcommand, but none is let through here, so that the switch below reports a
  // missing one with its own error.
  app.require_subcommand(0, 1);
  app.footer(
      "Environment: QR_RPC_TOKEN (sent as \"auth\" with every request), HOME (the default directory). Amounts are "
      "whole TAVRO unless an option says darks. A backup is the seed file and the database beside it "
      "(wallet.seed.outputs.json for wallet.seed): sent payments and receipts live only there.");
  Globals globals;
  globals.add_to(app);

  std::vector<CLI::App*> subs;
  // Each call appends to subs, and the position there is the case number in the switch below. A
  // subcommand added in the middle shifts every later case.
  auto add = [&](std::string_view name, std::string help) {
    CLI::App* sub = app.add_subcommand(std::string(name), std::move(help));
    globals.add_to(*sub);
    subs.push_back(sub);
    return sub;
  };
  add("about", "Print the wallet's banner and the RPC address it would use");
  add("init", "Create the wallet if it does not exist and print the address");
  add("address", "Print the receive address");
  add("export-view-key", "Print the watch-only view key. Reveals amounts and memos; cannot spend");
  add("sync", "Pull blocks from the node and find outputs belonging to this wallet");
  add("follow", "Stay connected to the node and scan every new block as it lands");
  add("rescan", "Discard local scan state and re-scan from genesis");
  add("balance", "Print the balance and the number of spendable outputs, offline");
  add("outputs", "List owned outputs");
  Send send;
  // The fee default that counts is this text: it is parsed for every send and overwrites
  // Send::fee_darks. The member's initial value and the default_str below have no effect on the
  // result.
  std::string amount_text, fee_text = "100000";
  CLI::App* send_app = add("send", "Pay an address; the payment is saved as pending before it is submitted");
  send_app->add_option("--to", send.to, "Recipient address (qr1\u2026)")->type_name("TO")->required();
  add_u64(send_app, "--amount", amount_text, "Amount in whole TAVRO unless --darks is given")
      ->type_name("AMOUNT")
      ->required();
  // The flag is only carried along, and the amount is not converted here: "--amount 5" gives
  // amount 5 with darks false, and adding --darks changes the flag and not the 5.
  send_app->add_flag("--darks", send.darks, "Read --amount in darks (100,000,000 to one TAVRO)")->default_str("false");
  add_u64(send_app, "--fee-darks", fee_text, "Fee in darks; it is burned")->type_name("FEE_DARKS")->default_str("100000");
  send_app->add_option("--memo", send.memo, "Text for the recipient, at most 64 bytes")->type_name("MEMO")->default_str("");
  add("node-status", "Print the node's status reply");
  add("verify-supply", "Ask the node to re-prove the global supply invariant");
  ProveOutput prove;
  add("prove-output", "Prove one received output without sharing the view key")
      ->add_option("--commit", prove.commit, "Output commitment hex (txid of a receive/mine history line)")
      ->type_name("COMMIT")
      ->required();
  ExportReceipt export_receipt;
  add("export-receipt", "Export a signed receipt for a history entry (txid prefix ok)")
      ->add_option("--txid", export_receipt.txid, "Transaction id of the history line, or a prefix of it")
      ->type_name("TXID")
      ->required();
  std::string receipt_file;
  add("verify-receipt", "Verify a receipt JSON file")
      ->add_option("--file", receipt_file, "The receipt, at most 65,536 bytes")->type_name("FILE")->required();
  Invoice invoice;
  std::string invoice_darks, invoice_expires;
  CLI::App* invoice_app = add("invoice",
                              "Checkout prototype (devnet/testnet only): write an invoice and print the payment request "
                              "that settles it");
  invoice_app->add_option("--reference", invoice.reference, "Your reference. A payment settles the invoice only by quoting it")
      ->type_name("REFERENCE")
      ->required();
  add_u64(invoice_app, "--darks", invoice_darks, "Amount in darks. Omit to let the payer choose")->type_name("DARKS");
  invoice_app->add_option("--description", invoice.description, "Text shown with the payment request")
      ->type_name("DESCRIPTION")->default_str("");
  add_u64(invoice_app, "--expires-in", invoice_expires, "Your own deadline, seconds from now. Late payments still count")
      ->type_name("EXPIRES_IN");
  Till till;
  // Like fee_text, this is the default that takes effect, since it is parsed whenever till is
  // chosen.
  std::string confirmations_text = "10";
  CLI::App* till_app = add("till",
                           "Checkout prototype (devnet/testnet only): sync, then show every invoice with its current "
                           "confirmation-policy status");
  add_u64(till_app, "--confirmations", confirmations_text, "Confirmation threshold; reaching it does not remove reorg risk")
      ->type_name("CONFIRMATIONS")
      ->default_str("10");
  till_app->add_flag("--json", till.json, "Print JSON lines instead of text");
  till_app->footer(
      "A payment that quotes an invoice's reference counts whenever it was made, before the invoice or after its "
      "deadline, so a reused reference can be settled by an older payment. Use each reference once.");

  std::vector<std::string> help_targets;
  // Added directly and not through add(), so it gets no global options and no place in subs, which
  // would upset the case numbers.
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_targets)->type_name("SUBCOMMAND");

  // Without any argument the full help is returned with status 2. This has to follow the
  // definitions above, or the help would not list them.
  if (args.size() <= 1) return ParseExit{2, "", app.help()};
  // The pointers borrow from args, which must stay unchanged until the parse is done.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return parse_exit(app, e);
  }
  // Must come before the switch, where help would count as a missing subcommand because it is not
  // in subs.
  if (help_app->parsed()) return cli::help_exit(app, kProgramName, help_targets);

  Cli cli;
  // Both fields stay empty unless the option was given, which leaves the choice of a default to
  // the user of Cli.
  if (Globals::any(globals.datadir_options)) cli.datadir = std::filesystem::path(globals.datadir);
  if (Globals::any(globals.rpc_options)) cli.rpc = globals.rpc;
  // Read without a check because IsMember has let only three names through. A name added there
  // must also be known to network_from_name.
  cli.network = *types::network_from_name(globals.network);
  cli.seed_file = globals.seed_file;
  // One past the last index stands for no subcommand and leads to the default case.
  size_t chosen = subs.size();
  for (size_t i = 0; i < subs.size(); ++i)
    if (subs[i]->parsed()) chosen = i;
  switch (chosen) {
    case 0: cli.command = About{}; break;
    case 1: cli.command = Init{}; break;
    case 2: cli.command = Address{}; break;
    case 3: cli.command = ExportViewKey{}; break;
    case 4: cli.command = Sync{}; break;
    case 5: cli.command = Follow{}; break;
    case 6: cli.command = Rescan{}; break;
    case 7: cli.command = Balance{}; break;
    case 8: cli.command = Outputs{}; break;
    case 9:
      // The required options are already known to be present; what remains is whether the text is
      // a number.
      if (!parse_u64(amount_text, send.amount))
        return parse_exit(app, CLI::ValidationError("--amount", fmt::format("{} is not an unsigned 64-bit integer", amount_text)));
      if (!parse_u64(fee_text, send.fee_darks))
        return parse_exit(app, CLI::ValidationError("--fee-darks", fmt::format("{} is not an unsigned 64-bit integer", fee_text)));
      // Only the encoding is checked here, not the length of the memo.
      if (auto refused = refuse_non_utf8(app, "--memo", send.memo)) return *refused;
      cli.command = send;
      break;
    case 10: cli.command = NodeStatus{}; break;
    case 11: cli.command = VerifySupply{}; break;
    case 12: cli.command = prove; break;
    case 13: cli.command = export_receipt; break;
    case 14: cli.command = VerifyReceipt{std::filesystem::path(receipt_file)}; break;
    case 15: {
      if (auto refused = refuse_non_utf8(app, "--reference", invoice.reference)) return *refused;
      if (auto refused = refuse_non_utf8(app, "--description", invoice.description)) return *refused;
      uint64_t v = 0;
      // Leaving the option out keeps darks empty, so the payer chooses, while "--darks 0" stores a
      // zero. The count sends an option given with empty text to parse_u64, which refuses it.
      // get_option throws for an unknown name, so the literal must match the one registered above.
      if (!invoice_darks.empty() || invoice_app->get_option("--darks")->count() > 0) {
        if (!parse_u64(invoice_darks, v))
          return parse_exit(app, CLI::ValidationError("--darks", fmt::format("{} is not an unsigned 64-bit integer", invoice_darks)));
        invoice.darks = v;
      }
      // The same distinction as for --darks. The number stays relative, in seconds; no clock is
      // read here.
      if (!invoice_expires.empty() || invoice_app->get_option("--expires-in")->count() > 0) {
        if (!parse_u64(invoice_expires, v))
          return parse_exit(app, CLI::ValidationError("--expires-in", fmt::format("{} is not an unsigned 64-bit integer", invoice_expires)));
        invoice.expires_in = v;
      }
      cli.command = invoice;
      break;
    }
    case 16:
      if (!parse_u64(confirmations_text, till.confirmations))
        return parse_exit(app, CLI::ValidationError("--confirmations", fmt::format("{} is not an unsigned 64-bit integer", confirmations_text)));
      cli.command = till;
      break;
    // Reached when there were arguments but no subcommand, for example only "--network devnet".
    default: return parse_exit(app, CLI::RequiredError("A subcommand"));
  }
  // Compares the counts alone, at compile time; a changed order of names, cases or variant members
  // would still build.
  static_assert(kNames.size() == std::variant_size_v<Commands>);
  return cli;
}

}  // namespace quintaros::wallet_app
