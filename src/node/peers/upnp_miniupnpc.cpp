// The gateway client on miniupnpc: SSDP search or a known description URL, then the
// WANIPConnection (or WANPPPConnection) service's SOAP actions.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "node/peers/upnp.h"

namespace quintaros::node::upnp {


namespace {

constexpr int kSearchMillis = 5'000;

// "http://host:port/path": the host (an IP literal as gateways give it) and the port.
std::expected<net::SocketAddr, std::string> control_socket(const char* url) {
  // A null URL becomes an empty view, which fails the prefix test; building a string_view from
  // null would be undefined.
  std::string_view u(url != nullptr ? url : "");
  if (!u.starts_with("http://")) return std::unexpected(fmt::format("unusable control URL {}", u));
  u.remove_prefix(7);
  // Drops the path. With no slash, find gives npos and the whole text stays. From "host:5000/ctl"
  // this leaves "host:5000", which splits below into "host" and port 5000.
  u = u.substr(0, u.find('/'));
  // The HTTP default, kept when the URL names no port.
  uint16_t port = 80;
  std::string_view host = u;
  // An IPv6 literal contains colons itself, so its host ends at the bracket instead of at the
  // first colon. Either way, u is left holding the port part or nothing.
  if (u.starts_with('[')) {
    const auto close = u.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("unusable control URL {}", url));
    host = u.substr(1, close - 1);
    u.remove_prefix(close + 1);
  } else {
    host = u.substr(0, u.find(':'));
    u.remove_prefix(host.size());
  }
  if (u.starts_with(':')) {
    const auto text = u.substr(1);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Both tests are needed: "50x" parses as 50 but stops before the end, while "70000" does not
    // fit 16 bits and sets ec. A colon with no digits also fails.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::unexpected(fmt::format("unusable control URL {}", url));
  }
  // A literal needs no lookup. Anything else is resolved as a name, and the first address found is
  // used.
  auto ip = net::IpAddr::parse(host);
  if (!ip) {
    auto resolved = net::resolve(std::string(host), port);
    if (!resolved || resolved->empty()) return std::unexpected(fmt::format("cannot resolve the gateway {}", host));
    return resolved->front();
  }
  return net::SocketAddr(*ip, port);
}

std::string upnp_error(int code) {
  // The text may be null, which must not reach the std::string constructor, so the bare code is
  // shown instead.
  const char* text = strupnperror(code);
  return text != nullptr ? std::string(text) : fmt::format("UPnP error {}", code);
}

// Holds what discovery learned about one gateway. The mapping and address calls pass urls_ and
// data_ to the library, so discover has to succeed first. The strings inside urls_ are allocated
// by the library and belong to this object.
class MiniupnpcClient final : public GatewayClient {
 public:
  explicit MiniupnpcClient(std::optional<std::string> description_url) : description_url_(std::move(description_url)) {}
  ~MiniupnpcClient() override {
    // Freed only if discover filled them in.
    if (have_urls_) FreeUPNPUrls(&urls_);
  }

  std::expected<net::SocketAddr, std::string> discover() override {
    char lan[64] = {};
    if (description_url_) {
      // Here 0 is the failure value, unlike the SOAP calls below, where UPNPCOMMAND_SUCCESS is
      // compared.
      if (UPNP_GetIGDFromUrl(description_url_->c_str(), &urls_, &data_, lan, sizeof lan) == 0)
        return std::unexpected(fmt::format("no gateway described at {}", *description_url_));
      // Set before the control URL is parsed, so the strings are freed even if that parsing fails.
      have_urls_ = true;
    } else {
      int error = 0;
      // The null interface and socket path leave both choices to the library, 0 asks for IPv4, and
      // 2 is the time-to-live of the search packets.
      UPNPDev* devices = upnpDiscover(kSearchMillis, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      if (devices == nullptr)
        return std::unexpected(error != 0 ? fmt::format("search failed with error {}", error) : "no answer to the search");
      const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
      // The list must live until UPNP_GetValidIGD has read it. It is freed before the result is
      // tested, so both paths release it.
      freeUPNPDevlist(devices);
      if (found == 0) return std::unexpected(std::string("no Internet gateway among the devices found"));
      have_urls_ = true;
    }
    // The address returned serves the caller's route lookup; the later requests use the control
    // URL itself.
    return control_socket(urls_.controlURL);
  }

  std::expected<void, std::string> add_port_mapping(uint16_t external_port, const net::SocketAddr& internal,
                                                    uint32_t lease_seconds, std::string_view description) override {
    if (external_port == 0 || internal.port() == 0) return std::unexpected(std::string("port 0 cannot be mapped"));
    // The library takes its arguments as C strings. These named copies keep the pointers valid
    // through the call, and the description needs one because a string_view may lack a terminating
    // null.
    const std::string ext = std::to_string(external_port);
    const std::string in = std::to_string(internal.port());
    const std::string client = internal.ip().to_string();
    const std::string desc(description);
    const std::string lease = std::to_string(lease_seconds);
    // The null argument is the remote host: connections from any are forwarded.
    const int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                       client.c_str(), desc.c_str(), "TCP", nullptr, lease.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error(rc));
    return {};
  }

  std::expected<net::IpAddr, std::string> external_address() override {
    char ip[64] = {};
    const int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error(rc));
    // A successful call only means the gateway replied, so its text is parsed before it is passed
    // on.
    auto parsed = net::IpAddr::parse(ip);
    if (!parsed) return std::unexpected(fmt::format("the gateway's external address {} is not an IP", ip));
    return *parsed;
  }

  void delete_port_mapping(uint16_t external_port) override {
    // The port and "TCP" must match those used when adding, since together they identify the
    // mapping.
    const std::string ext = std::to_string(external_port);
    (void)UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), "TCP", nullptr);
  }

 private:
  std::optional<std::string> description_url_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
};

}  // namespace

// Without a URL, discover takes the search path. Nothing is sent until discover is called.
std::shared_ptr<GatewayClient> ssdp_gateway_client() { return std::make_shared<MiniupnpcClient>(std::nullopt); }

std::shared_ptr<GatewayClient> described_gateway_client(std::string description_url) {
  return std::make_shared<MiniupnpcClient>(std::move(description_url));
}

}  // namespace quintaros::node::upnp
