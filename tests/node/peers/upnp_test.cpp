// Port mapping: the thread's rules against a fake gateway, and the miniupnpc client
// against a small UPnP gateway on loopback reached through its description URL.
#include "node/peers/upnp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "node/node_fixture.h"
#include "support/process_fixture.h"

namespace quintaros::node::upnp {
namespace {

using namespace std::chrono_literals;

// Runs upnp_thread on a fixture node and checks the status it leaves in the node and the requests
// it sends to its gateway client. FakeGateway serves the first group of tests: it hands back
// prepared answers and records each mapping made or deleted, while MappingRun starts, watches and
// joins the thread around it. LoopbackIgd serves the last two tests, where a real client fetches a
// description over HTTP and posts SOAP actions that a server thread records. Prepared answers are
// set before the thread starts, since no lock covers them; the records are shared between threads
// under a mutex.
struct FakeGateway final : GatewayClient {
  std::expected<net::SocketAddr, std::string> found = *net::SocketAddr::parse("127.0.0.1:5000");
  std::vector<std::expected<void, std::string>> adds;  // answers in turn; the last repeats
  std::expected<net::IpAddr, std::string> external = *net::IpAddr::parse("203.0.113.5");

  struct Add {
    uint16_t external_port;
    net::SocketAddr internal;
    uint32_t lease;
    std::string description;
  };
  // Guards added and deleted, which the mapping thread fills while a test polls. The tests read
  // deleted without it only after joining the thread.
  mutable std::mutex lock;
  std::vector<Add> added;
  std::vector<uint16_t> deleted;

  std::expected<net::SocketAddr, std::string> discover() override { return found; }
  std::expected<void, std::string> add_port_mapping(uint16_t port, const net::SocketAddr& internal, uint32_t lease,
                                                    std::string_view description) override {
    std::lock_guard g(lock);
    added.push_back({port, internal, lease, std::string(description)});
    // The call is recorded first, so added.size() is at least 1 and the index cannot wrap below
    // zero. With two answers, call 1 takes index 0, call 2 takes index 1, and call 3 takes min(3,
    // 2) - 1 = 1 again. An empty list means success.
    return adds.empty() ? std::expected<void, std::string>() : adds[std::min(added.size(), adds.size()) - 1];
  }
  std::expected<net::IpAddr, std::string> external_address() override { return external; }
  void delete_port_mapping(uint16_t port) override {
    std::lock_guard g(lock);
    deleted.push_back(port);
  }
  size_t add_count() const {
    std::lock_guard g(lock);
    return added.size();
  }
};

// The thread on a fixture node with a short renewal; stop() requests the stop and joins.
struct MappingRun {
  test_support::NodeFixture fx;
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::thread thread;
  std::atomic<bool> ended{false};

  // The lambda holds this, so the run must outlive the thread; the destructor's join ensures that.
  // Call it once per run: assigning over a thread that is still joinable terminates the process.
  void start(std::chrono::milliseconds renewal = 50ms) {
    thread = std::thread([this, renewal] {
      upnp_thread(UpnpJob{fx.node, shutdown, 17891, gateway, renewal});
      ended = true;
    });
  }
  std::optional<std::string> status() {
    // The mapping thread can change the status while a test polls it, so the read takes the node's
    // lock.
    NodeLock g(*fx.node);
    return fx.inner().upnp_status;
  }
  // Polls for up to five seconds, so a status replaced between two polls goes unseen; a test that
  // waits for a passing status needs a renewal long enough to keep it up.
  bool status_becomes(const std::string& want) {
    return test_support::wait_until([&] { return status() == want; }, 5s);
  }
  // May be called again, or after a test has joined the thread itself: the second request changes
  // nothing for a finished thread, and joinable() skips the join.
  void stop() {
    shutdown->request();
    if (thread.joinable()) thread.join();
  }
  // A failed ASSERT returns from the test early; without this join the std::thread member would be
  // destroyed while joinable, which terminates the process.
  ~MappingRun() { stop(); }
};

TEST(Upnp, NoRouterEndsTheThread) {
  MappingRun r;
  r.gateway->found = std::unexpected(std::string("no answer to the search"));
  r.start();
  // Joined with no stop requested, so the thread has to end by itself; if it went on waiting, the
  // test would hang here.
  r.thread.join();
  EXPECT_EQ(r.status(), "no UPnP router found (no answer to the search)");
  EXPECT_EQ(r.gateway->add_count(), 0u);
}

TEST(Upnp, AnUnknownLocalAddressEndsTheThread) {
  MappingRun r;
  r.gateway->found = *net::SocketAddr::parse("[::1]:5000");  // no IPv4 socket reaches it
  r.start();
  r.thread.join();
  EXPECT_EQ(r.status(), "UPnP router found, but this machine's address is unknown");
  EXPECT_EQ(r.gateway->add_count(), 0u);
}

TEST(Upnp, ARefusalIsAskedAgainAtTheRenewalThenDeletedAtTheStop) {
  MappingRun r;
  // A refusal, then a success that repeats for the later calls.
  r.gateway->adds = {std::unexpected(std::string("ConflictInMappingEntry")), {}};
  // The refusal's status lasts until the next request, so this test uses 300 ms in place of the
  // default 50 ms to give the polling time to see it.
  r.start(300ms);
  ASSERT_TRUE(r.status_becomes("the router refused the port mapping (ConflictInMappingEntry)"));
  ASSERT_TRUE(r.status_becomes("port open on the router (203.0.113.5:17891)"));
  // Call 1 is refused and call 2 accepted, so a third call proves that an accepted mapping is
  // requested again too.
  ASSERT_TRUE(test_support::wait_until([&] { return r.gateway->add_count() >= 3; }, 5s));  // a renewal
  r.stop();
  std::lock_guard g(r.gateway->lock);
  for (const auto& a : r.gateway->added) {  // every renewal is the first request again
    EXPECT_EQ(a.external_port, 17891);
    EXPECT_EQ(a.internal, *net::SocketAddr::parse("127.0.0.1:17891"));
    EXPECT_EQ(a.lease, 3600u);
    EXPECT_EQ(a.description, "QUINTAROSCOIN node");
  }
  // One deletion in all, however many times the mapping was renewed.
  EXPECT_EQ(r.gateway->deleted, std::vector<uint16_t>{17891});
}

TEST(Upnp, NoExternalAddressShowsThePort) {
  MappingRun r;
  r.gateway->external = std::unexpected(std::string("no address"));
  r.start();
  EXPECT_TRUE(r.status_becomes("port open on the router (port 17891)"));
}

TEST(Upnp, AStopDuringTheWaitDeletesOnlyAMappingThatWasMade) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    MappingRun r;
    if (!accepted) r.gateway->adds = {std::unexpected(std::string("refused"))};
    // With an hour between requests, a quick end can come only from the stop interrupting the
    // wait, not from the renewal falling due.
    r.start(std::chrono::hours(1));
    ASSERT_TRUE(test_support::wait_until([&] { return r.gateway->add_count() == 1; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(r.gateway->deleted, accepted ? std::vector<uint16_t>{17891} : std::vector<uint16_t>{});
  }
}

TEST(Upnp, AStopBeforeTheFirstMappingMapsNothing) {
  MappingRun r;
  // The gateway would be found and would accept, so the early request is all that keeps the thread
  // from mapping.
  r.shutdown->request();
  r.start();
  r.thread.join();
  EXPECT_EQ(r.gateway->add_count(), 0u);
  EXPECT_TRUE(r.gateway->deleted.empty());
}

// A UPnP gateway on loopback: its root description and the three SOAP actions of its
// WANIPConnection service, over plain HTTP, one request per connection.
class LoopbackIgd {
 public:
  explicit LoopbackIgd(int add_error = 0) : add_error_(add_error) {
    // Port 0 lets the system pick a free port. It is read back before the constructor returns, so
    // description_url() is usable at once, and a client that connects early waits in the listen
    // queue.
    auto l = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = net::local_addr(listener_.get())->port();
    // Started in the body rather than the initialiser list, because serve() uses stop_, lock_ and
    // the record vectors, which are declared after thread_ and so are constructed later.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() looks at stop_ between connections, so with no client the join takes about one 50 ms
  // accept wait. The listener is closed after that, as a member.
  ~LoopbackIgd() {
    stop_ = true;
    thread_.join();
  }
  std::string description_url() const { return fmt::format("http://127.0.0.1:{}/rootDesc.xml", port_); }
  std::vector<std::string> actions() const {
    std::lock_guard g(lock_);
    return actions_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard g(lock_);
    return bodies_;
  }

 private:
  static std::string http(std::string_view status, std::string_view type, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       type, body.size(), body);
  }
  static std::string soap(std::string_view inner) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>{}</s:Body></s:Envelope>\r\n",
        inner);
  }
  // The service type and the /ctl/IPConn control URL here must agree with what answer() matches,
  // or the client's actions get a 404.
  std::string root() const {
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion>"
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<friendlyName>loopback gateway</friendlyName><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
        "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
        "</device></deviceList></device></deviceList></device></root>\r\n");
  }

  std::string answer(const std::string& request) {
    if (request.starts_with("GET /rootDesc.xml")) return http("200 OK", "text/xml", root());
    const auto hash = request.find("WANIPConnection:1#");
    if (!request.starts_with("POST /ctl/IPConn") || hash == std::string::npos) return http("404 Not Found", "text/plain", "");
    // The marker "WANIPConnection:1#" is 18 characters long, and the action name runs from its end
    // to the closing quote of the SOAPAction value. With the marker at 100 and the quote at 132,
    // the length is 132 - 100 - 18 = 14, which is "AddPortMapping".
    const std::string action = request.substr(hash + 18, request.find('"', hash) - hash - 18);
    {
      // Both vectors grow under one lock, so an index names the same request in each. Recording
      // comes before the answer is chosen, so refused requests are listed too.
      std::lock_guard g(lock_);
      actions_.push_back(action);
      bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
    }
    const std::string ns = "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"";
    if (action == "AddPortMapping" && add_error_ != 0)
      return http("500 Internal Server Error", "text/xml",
                  soap(fmt::format("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                   "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}"
                                   "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>"
                                   "</s:Fault>",
                                   add_error_)));
    if (action == "GetExternalIPAddress")
      return http("200 OK", "text/xml",
                  soap(fmt::format("<u:GetExternalIPAddressResponse {}><NewExternalIPAddress>198.51.100.7"
                                   "</NewExternalIPAddress></u:GetExternalIPAddressResponse>",
                                   ns)));
    // Actions without a branch above succeed with an empty response, among them DeletePortMapping,
    // and AddPortMapping when no error is set.
    return http("200 OK", "text/xml", soap(fmt::format("<u:{}Response {}></u:{}Response>", action, ns, action)));
  }

  void serve() {
    while (!stop_) {
      // The short wait brings the loop back to stop_ even when no client connects.
      auto a = net::accept_for(listener_.get(), 50ms);
      if (!a) continue;
      (void)net::set_read_timeout(a->fd.get(), 2s);
      std::string req;
      char buf[4096];
      // The largest value stands for "length not known yet" and keeps the loop reading until the
      // blank line after the headers has arrived.
      size_t need = std::string::npos;
      while (req.size() < need) {
        const ssize_t n = ::recv(a->fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // Stays 0 when there is no such header, so a GET is complete at its blank line.
        size_t length = 0;
        // The search is case-sensitive, hence three spellings; a match past the end of the headers
        // belongs to the body and is ignored.
        for (const char* name : {"Content-Length: ", "CONTENT-LENGTH: ", "content-length: "})
          if (const auto p = req.find(name); p != std::string::npos && p < end)
            length = std::stoul(req.substr(p + std::strlen(name)));
        // Headers, the four bytes of the blank line, then the body: with end at 200 and a length
        // of 600, reading goes on to 804 bytes.
        need = end + 4 + length;
      }
      (void)net::write_all(a->fd.get(), answer(req));
    }
  }

  int add_error_;
  net::OwnedFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> actions_;
  std::vector<std::string> bodies_;
};

TEST(UpnpMiniupnpc, MapsRenewsAndDeletesOnALoopbackGateway) {
  LoopbackIgd igd;
  test_support::NodeFixture fx;
  auto shutdown = std::make_shared<Shutdown>();
  // The thread uses igd, fx and shutdown by reference, so it must be joined before they go out of
  // scope.
  std::thread t([&] { upnp_thread(UpnpJob{fx.node, shutdown, 17891, described_gateway_client(igd.description_url()), 200ms}); });
  const auto status = [&] {
    NodeLock g(*fx.node);
    return fx.inner().upnp_status;
  };
  // EXPECT rather than ASSERT up to the join: an early return would destroy a joinable thread.
  EXPECT_TRUE(test_support::wait_until([&] { return status() == "port open on the router (198.51.100.7:17891)"; }, 10s))
      << status().value_or("none");
  EXPECT_TRUE(test_support::wait_until(
      [&] { return std::ranges::count(igd.actions(), std::string("AddPortMapping")) >= 2; }, 10s));  // renewed
  shutdown->request();
  t.join();
  const auto actions = igd.actions();
  // Stops here on an empty list, since front() and back() below need an element.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "AddPortMapping");
  EXPECT_EQ(actions.back(), "DeletePortMapping");
  // The first body belongs to the first action, just checked to be AddPortMapping.
  const std::string add = igd.bodies().front();
  for (const char* part : {"<NewExternalPort>17891</NewExternalPort>", "<NewProtocol>TCP</NewProtocol>",
                           "<NewInternalPort>17891</NewInternalPort>", "<NewInternalClient>127.0.0.1</NewInternalClient>",
                           "<NewPortMappingDescription>QUINTAROSCOIN node</NewPortMappingDescription>",
                           "<NewLeaseDuration>3600</NewLeaseDuration>"})
    EXPECT_NE(add.find(part), std::string::npos) << part << " in " << add;
}

TEST(UpnpMiniupnpc, ARefusalAndAMissingGateway) {
  {
    LoopbackIgd igd(718);
    auto client = described_gateway_client(igd.description_url());
    // Discovery comes first, as it reads the description that names the control URL.
    ASSERT_TRUE(client->discover());
    auto added = client->add_port_mapping(17891, *net::SocketAddr::parse("127.0.0.1:17891"), 3600, "x");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "ConflictInMappingEntry");
    EXPECT_FALSE(client->add_port_mapping(0, *net::SocketAddr::parse("127.0.0.1:0"), 3600, "x"));
    // The refused request is the single entry, so the call with port 0 failed inside the client.
    EXPECT_EQ(igd.actions(), std::vector<std::string>{"AddPortMapping"});  // port 0 never sent
  }
  // No server is started on this port, so the description cannot be fetched and discovery has to
  // report failure.
  const uint16_t nobody = test_support::free_port();
  auto missing = described_gateway_client(fmt::format("http://127.0.0.1:{}/rootDesc.xml", nobody));
  EXPECT_FALSE(missing->discover());
}

}  // namespace
}  // namespace quintaros::node::upnp
