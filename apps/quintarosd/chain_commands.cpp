/*
 * Builds and prints the text of the daemon's offline chain commands. Each command that needs the
 * chain gets it from the store's load_or_new and returns a failure before printing; init also
 * saves it. The reports are collected line by line in one string through a shared helper and
 * printed in a single call, so their layout is set in one place. chain_report only reads the chain
 * and the directory's checkpoint marker.
 */
#include "quintarosd/chain_commands.h"

#include <fmt/format.h>

#include "consensus/params.h"
#include "storage/chain_store.h"
#include "storage/markers.h"
#include "storage/codec_format.h"
#include "types/json_writer.h"
#include "storage/data_dir.h"
#include "types/amount.h"

namespace quintaros::quintarosd_app {

namespace {

// A report line: the label padded with dots to 15 characters, a blank, the value.
void line(std::string& out, std::string_view label, std::string_view value) {
  // "coin" gets 11 dots and "halving_every" 2. A label of 15 characters or more gets none, only
  // the blank.
  out += label;
  if (label.size() < 15) out.append(15 - label.size(), '.');
  out += ' ';
  out += value;
  out += '\n';
}

std::string amount(uint64_t darks) { return types::Amount{darks}.to_string(); }

std::string magic_hex(std::string_view magic) {
  std::string hex;
  // The loop variable is unsigned, so bytes from 0x80 up are formatted as 128 to 255 and give two
  // digits each, such as "ff" for 255.
  for (unsigned char c : magic) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

std::string chain_report(storage::Env& files, const consensus::Chain& chain, const std::filesystem::path& data_dir,
                         types::NetworkId network) {
  const auto& ledger = chain.ledger();
  const auto& params = consensus::params_for(network);
  std::string out;

  line(out, "coin", fmt::format("{} ({})", kCoinName, kTicker));
  line(out, "network", types::name(network));
  line(out, "datadir", storage::display_path(data_dir));
  line(out, "blocks", fmt::to_string(chain.block_count()));
  // A base height of 0 means that no bodies were dropped, and the line is left out. This is the
  // one line whose presence varies.
  if (chain.base_height() != 0) line(out, "pruned", fmt::format("yes \u2014 bodies from height {}", chain.base_height()));
  const auto tip_height = chain.tip_height();
  // The height is optional: a chain without a tip prints "none", which keeps it apart from a tip
  // at height 0.
  line(out, "tip_height", tip_height ? fmt::to_string(*tip_height) : "none");
  line(out, "tip", chain.tip_hash().to_string());
  line(out, "genesis", chain.genesis_hash().to_string());
  line(out, "difficulty", fmt::to_string(chain.next_difficulty()));
  line(out, "minted", amount(ledger.minted));
  line(out, "burned_fees", amount(ledger.burned));
  // The values are unsigned, so the subtraction is guarded. 100 minted and 30 burned give 70; if
  // burned exceeded minted, the difference would wrap to a huge number, and 0 is shown instead.
  line(out, "circulating", amount(ledger.minted >= ledger.burned ? ledger.minted - ledger.burned : 0));
  line(out, "utxos", fmt::to_string(ledger.utxos.size()));
  if (storage::checkpoint_counts_unknown(files, data_dir)) {
    // A checkpoint bootstrap carries the state, not the history these counts come from.
    line(out, "kernels", "unknown (pre-checkpoint history not counted)");
    line(out, "transactions", "unknown (pre-checkpoint history not counted)");
  } else {
    line(out, "kernels", fmt::to_string(ledger.kernel_acc.kernel_count));
    line(out, "transactions", fmt::to_string(ledger.tx_count));
  }
  // With a fork height of 100 the flag is false at height 99 and true from 100 on. Height 0 is
  // excluded separately, so a fork height of 0 does not switch it on for a ledger still at height
  // 0.
  const bool v3_leaves = ledger.height != 0 && ledger.height >= ledger.v3_fork_height;
  line(out, "utxo_root", ledger.utxos.root_with(v3_leaves).to_string());
  // A failure here does not stop the report: it becomes the text of this line, and the remaining
  // lines still follow.
  const auto supply = chain.verify_supply();
  line(out, "supply_proof",
       supply ? "OK \u2014 \u03a3 UTXO \u2212 \u03a3 excess == circulating\u00b7G"
              : fmt::format("FAILED: {}", supply.error().to_string()));
  line(out, "total_work", consensus::to_decimal(chain.total_work()));
  // Integer division: the figure is in whole coins and any remainder is dropped.
  line(out, "max_supply", fmt::format("{} {}", consensus::kMaxSupplyDarks / types::kDarksPerCoin, kTicker));
  line(out, "tail", "none");
  line(out, "reward_era0", fmt::format("{} {}", consensus::kInitialRewardDarks / types::kDarksPerCoin, kTicker));
  line(out, "halving_every", fmt::to_string(consensus::kHalvingInterval));
  // No node runs during a one-shot command: no peers, no pool.
  line(out, "peers", "0");
  line(out, "mempool", "0");
  line(out, "p2p_magic", magic_hex(params.report_magic));
  return out;
}

void print_status(storage::Env& files, const consensus::Chain& chain, const std::filesystem::path& data_dir,
                  types::NetworkId network) {
  fmt::print("{}", chain_report(files, chain, data_dir, network));
}

std::string block_json_pretty(const consensus::Block& block) { return types::to_json_pretty(block); }

// Reopens an existing chain or starts a new one, so it can be run again on the same directory.
std::expected<void, types::Error> init_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                        types::NetworkId network) {
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(types::Error::from(chain.error()));
  // Saved before any text is built, so that the "ready" line is printed only for a chain that was
  // stored.
  if (auto saved = store.save(data_dir, *chain); !saved) return std::unexpected(types::Error::from(saved.error()));

  const auto& params = consensus::params_for(network);
  std::string out;
  line(out, "datadir", storage::display_path(data_dir));
  line(out, "network", types::name(network));
  line(out, "genesis_hash", chain->genesis_hash().to_string());
  line(out, "max_supply", fmt::format("{} {}", consensus::kMaxSupplyDarks / types::kDarksPerCoin, kTicker));
  line(out, "blocks", fmt::to_string(chain->block_count()));
  line(out, "p2p_port", fmt::to_string(params.p2p_port));
  line(out, "rpc_port", fmt::to_string(params.rpc_port));
  line(out, "status", "ready \u2014 use `quintarosd run` to start");
  fmt::print("{}", out);
  return {};
}

// Unlike init_command it does not save, so a chain that load_or_new has just made is reported but
// not stored by this command.
std::expected<void, types::Error> status_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                          types::NetworkId network) {
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(types::Error::from(chain.error()));
  print_status(store.env(), *chain, data_dir, network);
  return {};
}

std::expected<void, types::Error> tip_command(const storage::ChainStore& store, const std::filesystem::path& data_dir,
                                       types::NetworkId network) {
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(types::Error::from(chain.error()));
  // back() on an empty list would be undefined behaviour. "null" is itself valid JSON, so a
  // program reading the output can parse it in either case.
  if (chain->blocks().empty()) {
    fmt::print("null\n");
    return {};
  }
  fmt::print("{}\n", block_json_pretty(chain->blocks().back()));
  return {};
}

std::filesystem::path chain_file_path(storage::Env& files, const std::filesystem::path& data_dir) {
  // The name follows the encoding detected in the directory, so the encoding is looked up afresh
  // on each call.
  return data_dir / storage::codec::chain_file_name(storage::codec::detect(files, data_dir));
}

}  // namespace quintaros::quintarosd_app
