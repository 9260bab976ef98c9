// The checks every till command passes first, in a fixed order: the network, the till
// directory (a real directory of the effective user that nobody else may write), its
// marker, the view-key file and its key, and the invoices folder.
//
// Nothing is written but the empty "invoices" folder (mode 0700), and that only when it
// is absent.
// The key text is wiped as soon as the key is read; the view secret lives in the
// ViewKey, which wipes it when dropped. One thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/error.h"

namespace quintaros::till_app {

inline constexpr std::string_view kMarkerName = ".quintaros-checkout-devnet";
inline constexpr std::string_view kMarkerContent = "devnet\n";
inline constexpr std::string_view kInvoicesName = "invoices";

namespace msg {
inline constexpr std::string_view kDevnetOnly = "This view-only checkout prototype supports Devnet only";
inline constexpr std::string_view kNotTillDirectory = "Choose an existing dedicated till directory";
inline constexpr std::string_view kTillDirectoryAccess =
    "Till directory must belong to you and must not be writable by others";
inline constexpr std::string_view kMissingMarker = "Missing Devnet marker";
inline constexpr std::string_view kInvalidViewKey = "Invalid view key";
inline constexpr std::string_view kInvalidViewKeyPoints = "Invalid view-key points";
inline constexpr std::string_view kInvalidInvoiceDirectory = "Invalid invoice directory";
}  // namespace msg

// What the checks establish for the command.
struct Till {
  std::filesystem::path dir;
  std::filesystem::path invoices;
  crypto::ViewKey key;
  crypto::Address address;  // (view secret times B, spend public key)
};

// The view key in its text form: optional white space, "qrview1", 128 hex digits of
// either case (the view secret, a canonical scalar, then the spend public key), optional
// white space. kInvalidViewKey for any fault of the text, kInvalidViewKeyPoints when the
// spend key is no point.
std::expected<crypto::ViewKey, types::Error> parse_view_key(std::string_view text);

// The start-up checks, in their order; the first failure is returned.
std::expected<Till, types::Error> start_up(std::string_view network, const std::filesystem::path& datadir,
                                    const std::filesystem::path& view_key_file);

}  // namespace quintaros::till_app
