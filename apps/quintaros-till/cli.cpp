#include "quintaros-till/cli.h"

// CLI11 trips the null-dereference analysis inside its own string helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "cli/app_support.h"

namespace quintaros::till_app {

namespace {

using cli::parse_exit;

// Integer options are taken as text and read after parsing, so that "-1", "1.5" or a
// value past 64 bits is refused whole instead of wrapped or cut.
struct U64Option {
  std::string text;
  CLI::Option* option = nullptr;
  bool given() const { return option->count() > 0; }
};

}  // namespace

std::optional<uint64_t> parse_u64_option(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  app.require_subcommand(1, 1);
  app.footer(
      "Environment: QR_RPC_TOKEN (sent as \"auth\" with every request). The till directory needs the marker "
      ".quintaros-checkout-devnet holding \"devnet\" and a line feed; the view key comes from quintaros-wallet "
      "export-view-key, in a file of mode 0600.");

  Cli cli;
  std::string datadir, view_key_file;
  // --network may stand on either side of the subcommand: both options share one slot.
  auto add_network = [&](CLI::App& a) {
    a.add_option("--network", cli.network, "Network of the till; only devnet is served")
        ->type_name("NETWORK")
        ->default_str("devnet");
  };
  add_network(app);
  app.add_option("--datadir", datadir, "Till directory of your own (mode 0700 or 0755); invoices go to its invoices/")
      ->type_name("DATADIR")
      ->required();
  app.add_option("--view-key-file", view_key_file, "File holding the wallet's view key: yours, mode 0600, one link")
      ->type_name("VIEW_KEY_FILE")
      ->required();
  app.add_option("--rpc", cli.rpc, "The node's RPC address; loopback only (127.0.0.0/8 or [::1]), with its port")
      ->type_name("RPC")
      ->required();

  CLI::App* address = app.add_subcommand("address", "Print the address that the view key watches");
  add_network(*address);

  InvoiceCommand invoice;
  U64Option darks, expires_in;
  CLI::App* invoice_app =
      app.add_subcommand("invoice", "Write invoices/REFERENCE.json (never over one) and print its payment request");
  add_network(*invoice_app);
  invoice_app->add_option("--reference", invoice.reference, "Your reference; a payment settles the invoice by quoting it")
      ->type_name("REFERENCE")
      ->required();
  darks.option = invoice_app->add_option("--darks", darks.text, "Amount in darks (100,000,000 to one TAVRO)")
                     ->type_name("DARKS")
                     ->required();
  invoice_app->add_option("--description", invoice.description, "Text shown with the payment request")
      ->type_name("DESCRIPTION")
      ->default_str("");
  expires_in.option =
      invoice_app->add_option("--expires-in", expires_in.text, "Your own deadline, seconds from now. Late payments still count")
          ->type_name("EXPIRES_IN");

  TillCommand till;
  U64Option confirmations{"10"};
  CLI::App* till_app =
      app.add_subcommand("till", "Replay and verify the node's chain, then show each invoice: paid or not, how deep");
  add_network(*till_app);
  confirmations.option =
      till_app->add_option("--confirmations", confirmations.text, "Confirmations that count as settled")
          ->type_name("CONFIRMATIONS")
          ->default_str("10");
  till_app->add_flag("--json", till.json, "Print JSON lines instead of text");

  std::vector<std::string> help_targets;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("subcommand", help_targets)->type_name("SUBCOMMAND");
  // "help" must answer without the options every other subcommand requires: the word
  // is looked for before the parser checks them. Every option before it takes a value.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "help") return cli::help_exit(app, kProgramName, std::span(args).subspan(i + 1));
    if (!a.starts_with("--") || a == "--") break;
    if (a.find('=') == std::string::npos) ++i;
  }

  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return parse_exit(app, e);
  }
  if (help_app->parsed()) return cli::help_exit(app, kProgramName, help_targets);

  auto invalid = [&](std::string_view name, const std::string& text) {
    return parse_exit(
        app, CLI::ValidationError(std::string(name), fmt::format("{} is not an unsigned 64-bit integer", text)));
  };

  cli.datadir = datadir;
  cli.view_key_file = view_key_file;
  if (address->parsed()) {
    cli.command = AddressCommand{};
  } else if (invoice_app->parsed()) {
    auto d = parse_u64_option(darks.text);
    if (!d) return invalid("--darks", darks.text);
    invoice.darks = *d;
    if (expires_in.given()) {
      auto e = parse_u64_option(expires_in.text);
      if (!e) return invalid("--expires-in", expires_in.text);
      invoice.expires_in = *e;
    }
    cli.command = std::move(invoice);
  } else {
    auto c = parse_u64_option(confirmations.text);
    if (!c) return invalid("--confirmations", confirmations.text);
    till.confirmations = *c;
    cli.command = till;
  }
  return cli;
}

}  // namespace quintaros::till_app
