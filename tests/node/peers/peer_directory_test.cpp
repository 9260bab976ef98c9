// The peer directory: whom to ask, what an answer adds (through a canned GET), and one
// real GET with libcurl against a local HTTPS server under a test certificate authority.
#include "node/peers/peer_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "node/node_fixture.h"
#include "net/socket.h"

namespace quintaros::node::directory {
namespace {

using types::NetworkId;

// Lockdown is decided first and warns even when the setting is "off". Otherwise the setting is
// trimmed, and a blank one counts as unset, which gives the default address on mainnet and none on
// the other networks. The words that switch the directory off are matched in lower case only, so
// "Off" is treated as an address, whereas the https scheme is accepted in capitals too.
TEST(PeerDirectory, WhomToAsk) {
  const std::string def(kDefaultDirectory);
  const std::string lockdown = "privacy lockdown: direct HTTPS peer directory disabled";
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    NetworkId network;
    bool lockdown;
    std::optional<std::string> url;
    std::optional<std::string> note;  // WARN text
  };
  const Case cases[] = {
      {"unset on mainnet", std::nullopt, NetworkId::Mainnet, false, def, std::nullopt},
      {"blank on mainnet", "  ", NetworkId::Mainnet, false, def, std::nullopt},
      {"unset on testnet", std::nullopt, NetworkId::Testnet, false, std::nullopt, std::nullopt},
      {"unset on devnet", std::nullopt, NetworkId::Devnet, false, std::nullopt, std::nullopt},
      {"off", " off ", NetworkId::Mainnet, false, std::nullopt, std::nullopt},
      {"none", "none", NetworkId::Mainnet, false, std::nullopt, std::nullopt},
      {"false", "false\n", NetworkId::Testnet, false, std::nullopt, std::nullopt},
      {"Off is taken as an address, and refused", "Off", NetworkId::Mainnet, false, std::nullopt,
       "peer directory Off refused: only https:// addresses are asked"},
      {"an https address on devnet", " https://dir.example.org/peers ", NetworkId::Devnet, false,
       "https://dir.example.org/peers", std::nullopt},
      {"scheme in capitals", "HTTPS://dir.example.org/peers", NetworkId::Mainnet, false,
       "HTTPS://dir.example.org/peers", std::nullopt},
      {"plain http refused", "http://dir.example.org/peers", NetworkId::Mainnet, false, std::nullopt,
       "peer directory http://dir.example.org/peers refused: only https:// addresses are asked"},
      {"no scheme refused", "dir.example.org/peers", NetworkId::Mainnet, false, std::nullopt,
       "peer directory dir.example.org/peers refused: only https:// addresses are asked"},
      {"lockdown on mainnet", std::nullopt, NetworkId::Mainnet, true, std::nullopt, lockdown},
      {"lockdown with an address", "https://dir.example.org/peers", NetworkId::Devnet, true, std::nullopt, lockdown},
      {"lockdown with off", "off", NetworkId::Devnet, true, std::nullopt, lockdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(c.setting, c.network, c.lockdown);
    EXPECT_EQ(d.url, c.url);
    // A refusal or a lockdown must say why; a directory that is simply switched off or unset stays
    // silent.
    if (c.note) {
      ASSERT_TRUE(d.note);
      EXPECT_EQ(d.note->level, types::LogLevel::Warn);
      EXPECT_EQ(d.note->message, *c.note);
    } else {
      EXPECT_FALSE(d.note);
    }
  }
}

// A fetcher that returns a preset answer whatever address it is given. The during hook runs after
// the call is counted and before the answer is returned, so a test can change state while a
// request is under way; calls shows whether anything was asked at all.
struct Canned final : Fetcher {
  std::expected<std::string, std::string> answer;
  std::function<void()> during;
  int calls = 0;
  std::expected<std::string, std::string> get(const std::string&) override {
    ++calls;
    if (during) during();
    return answer;
  }
};

// Without a genesis the member is left out altogether, while an empty one is still written, so
// both forms of answer can be tested.
std::string peers_json(const std::vector<std::string>& peers, std::optional<std::string> genesis) {
  nlohmann::json v = {{"peers", peers}};
  if (genesis) v["genesis"] = *genesis;
  return v.dump();
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PeerDirectory, WhatAnAnswerAdds) {
  const std::string url = "https://dir.example.org/peers";
  // This fixture only supplies the genesis hash. The cases below run on fixtures of their own and
  // rely on those having the same genesis.
  test_support::NodeFixture probe;
  const std::string ours = probe.inner().chain.genesis_hash().to_string();
  // As long as a 256-bit hash in hex, so the answer differs from ours in value and not in form.
  const std::string other(64, 'a');
  std::vector<std::string> many;
  // The index is spread over three octets to keep the addresses distinct: i = 300 gives 1.1.44.9.
  // Starting the first octet at 1 keeps them out of the 0.x.x.x range, so the limit of 128 is what
  // cuts the list.
  for (int i = 0; i < 10'000; ++i) many.push_back(fmt::format("{}.{}.{}.{}:17891", 1 + i / 65536, (i / 256) % 256, i % 256, 9));
  std::vector<std::string> first128(many.begin(), many.begin() + 128);
  // The brackets balance, so this is valid JSON and its depth of 129 is the sole ground for
  // refusal.
  std::string deep = std::string(129, '[') + std::string(129, ']');

  struct Case {
    const char* name;
    std::expected<std::string, std::string> body;
    std::optional<Note> note;
    std::vector<std::string> learned;  // beside the fixture's known ones
  };
  const std::vector<Case> cases = {
      {"genesis of another network", peers_json({"1.2.3.4:17891"}, other),
       Note{types::LogLevel::Info, fmt::format("directory {}: directory genesis {} does not match ours", url, other)}, {}},
      {"genesis in capitals", peers_json({"1.2.3.4:17891"}, upper(ours)),
       Note{types::LogLevel::Info, fmt::format("directory {}: 1 listening node(s) to dial", url)}, {"1.2.3.4:17891"}},
      {"no genesis", peers_json({"1.2.3.4:17891", "node.example.org:17891"}, std::nullopt),
       Note{types::LogLevel::Info, fmt::format("directory {}: 2 listening node(s) to dial", url)},
       {"1.2.3.4:17891", "node.example.org:17891"}},
      {"empty genesis is not checked", peers_json({"[2a00::1]:80"}, ""),
       Note{types::LogLevel::Info, fmt::format("directory {}: 1 listening node(s) to dial", url)}, {"[2a00::1]:80"}},
      {"private, loopback, onion and malformed",
       peers_json({"10.1.2.3:17891", "127.0.0.1:17891", "[fe80::1]:17891", "abcdef.onion:17891", "nodot:17891",
                   "under_score.org:1", "1.2.3.4", "1.2.3.4:0"},
                  ours),
       Note{types::LogLevel::Debug, fmt::format("directory {}: empty", url)}, {}},
      {"non-text entries and a repeat", R"({"peers":[1, null, {"a":1}, "5.6.7.8:17891", "5.6.7.8:17891"]})",
       Note{types::LogLevel::Info, fmt::format("directory {}: 1 listening node(s) to dial", url)}, {"5.6.7.8:17891"}},
      {"already known and removed ones", peers_json({"8.8.8.8:17891", "9.9.9.9:17891", "4.4.4.4:17891"}, ours),
       Note{types::LogLevel::Info, fmt::format("directory {}: 1 listening node(s) to dial", url)}, {"4.4.4.4:17891"}},
      {"only known ones", peers_json({"8.8.8.8:17891"}, ours), std::nullopt, {}},
      {"peers not an array", R"({"peers":"1.2.3.4:17891"})", Note{types::LogLevel::Debug, fmt::format("directory {}: empty", url)},
       {}},
      {"not an object", R"(["1.2.3.4:17891"])", Note{types::LogLevel::Debug, fmt::format("directory {}: empty", url)}, {}},
      {"a 404", std::unexpected(std::string("The requested URL returned error: 404")),
       Note{types::LogLevel::Info, fmt::format("directory {}: The requested URL returned error: 404", url)}, {}},
      {"a body that is not JSON", "<html>hello</html>",
       Note{types::LogLevel::Info, fmt::format("directory {}: the answer is not JSON", url)}, {}},
      {"nested past the limit", deep, Note{types::LogLevel::Info, fmt::format("directory {}: recursion limit exceeded", url)},
       {}},
      {"10,000 entries: the first 128", peers_json(many, ours),
       Note{types::LogLevel::Info, fmt::format("directory {}: 128 listening node(s) to dial", url)}, first128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case keeps learned addresses from leaking into the next one, where
    // they would count as already known.
    test_support::NodeFixture fx;
    fx.inner().learned_peers = {"8.8.8.8:17891"};
    fx.inner().removed_peers = {"9.9.9.9:17891"};
    fx.inner().configured_peers = {"seed.example.org:17891"};
    Shutdown shutdown;
    Canned fetch;
    fetch.answer = c.body;
    const auto note = bootstrap_once(url, ours, *fx.node, shutdown, fetch);
    EXPECT_EQ(fetch.calls, 1);
    // This has to be an ASSERT: the block below reads c.note whenever note is set.
    ASSERT_EQ(note.has_value(), c.note.has_value()) << (note ? note->message : "");
    if (note) {
      EXPECT_EQ(note->level, c.note->level);
      EXPECT_EQ(note->message, c.note->message);
    }
    // Built as a set, so order does not matter. It holds what was known before plus what the case
    // adds, which also proves that nothing was dropped and that the removed address did not
    // return.
    std::set<std::string> want(c.learned.begin(), c.learned.end());
    want.insert("8.8.8.8:17891");
    EXPECT_EQ(fx.inner().learned_peers, want);
    // Learned, never pinned as dial targets.
    EXPECT_EQ(fx.inner().configured_peers, std::vector<std::string>{"seed.example.org:17891"});
  }
}

// Addresses are compared as raw text and not trimmed, so the leading space makes the first entry
// distinct from the second and both are returned.
TEST(PeerDirectory, ASpacedEntryIsKeptAsGiven) {
  auto got = addresses_from_answer(R"({"peers":[" 1.2.3.4:17891", "1.2.3.4:17891"]})", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{" 1.2.3.4:17891", "1.2.3.4:17891"}));
}

// A stop has to be noticed at two points: before the request, which is then not sent, and after
// the answer has arrived, which is then thrown away.
TEST(PeerDirectory, AStoppingNodeLearnsNothing) {
  const std::string body = peers_json({"1.2.3.4:17891"}, std::nullopt);
  {
    test_support::NodeFixture fx;
    Shutdown shutdown;
    shutdown.request();
    Canned fetch;
    fetch.answer = body;
    EXPECT_FALSE(bootstrap_once("https://d/peers", "", *fx.node, shutdown, fetch));
    EXPECT_EQ(fetch.calls, 0);  // not even asked
  }
  {
    test_support::NodeFixture fx;
    Shutdown shutdown;
    Canned fetch;
    fetch.answer = body;
    // The stop comes from inside get(), so a valid answer is still returned and only a check after
    // the fetch can keep its address out.
    fetch.during = [&] { shutdown.request(); };
    EXPECT_FALSE(bootstrap_once("https://d/peers", "", *fx.node, shutdown, fetch));
    EXPECT_TRUE(fx.inner().learned_peers.empty());
  }
}

// A small HTTPS server on loopback: the test authority signs its certificate for
// 127.0.0.1; each path answers a fixed raw response.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::map<std::string, std::string> routes)
      : routes_(std::move(routes)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    // Port 0 lets the system pick a free port, which is read back below so that callers can build
    // their addresses.
    auto l = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = net::local_addr(listener_.get())->port();
    // Started last, because serve() uses the context and the listener at once. A client that
    // connects before the first accept waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag and the listener shutdown end the loop, and the join must come
  // before SSL_CTX_free because serve() creates its sessions from ctx_.
  ~TlsServer() {
    stop_ = true;
    net::shutdown_both(listener_.get());
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  int served() const { return served_; }

 private:
  // Serves one connection at a time. The 50 ms limit on accept brings the loop back to stop_ even
  // when nobody connects, and the read timeout keeps a silent client from holding it for good.
  void serve() {
    while (!stop_) {
      auto a = net::accept_for(listener_.get(), std::chrono::milliseconds(50));
      if (!a) continue;
      (void)net::set_read_timeout(a->fd.get(), std::chrono::seconds(5));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, a->fd.get());
      // Only a finished handshake leads to a response and is counted in served_; a client that
      // rejects the certificate leaves the count alone.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[2048];
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers. If the client closes or times out first, what has come so far is used.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // Takes the text between the first two spaces: "GET /peers HTTP/1.1" gives "/peers".
        const auto sp = req.find(' ');
        const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        const auto it = routes_.find(path);
        const std::string out = it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
        ++served_;
      }
      // This does not close the socket: SSL_set_fd leaves the descriptor with its owner, here
      // a->fd.
      SSL_free(ssl);
    }
  }

  std::map<std::string, std::string> routes_;
  SSL_CTX* ctx_ = nullptr;
  net::OwnedFd listener_;
  uint16_t port_ = 0;
  // Declared ahead of the atomics but started in the constructor body, when they are already
  // initialised. Starting it in the initialiser list would let serve() read stop_ too early.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

// A certificate authority and a server certificate for 127.0.0.1 that it signed.
struct TestAuthority {
  testing::TempDir dir;
  std::string ca() const { return (dir.path() / "ca.pem").string(); }
  std::string cert() const { return (dir.path() / "server.pem").string(); }
  std::string key() const { return (dir.path() / "server.key").string(); }
  // Runs the openssl command-line tool, so it returns false where that is not installed. The steps
  // are joined by && and build on each other: authority, signing request, signed certificate. The
  // san.ext file is needed because the client checks an IP address against the certificate's
  // subjectAltName.
  bool make() const {
    const std::string d = dir.path().string();
    const std::string script = fmt::format(
        "cd '{0}' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test-authority "
        "-keyout ca.key -out ca.pem -days 2 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem",
        d);
    // The parentheses make the redirection cover the whole chain and not just its last command.
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST(PeerDirectory, OneRealGetOverHttps) {
  TestAuthority authority;
  ASSERT_TRUE(authority.make());
  // The length is computed from the body, so the client knows where the answer ends without
  // waiting for the connection to close.
  const auto ok = [](std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body);
  };
  // One public and one private address: the fetcher must return both untouched, while the node at
  // the end may learn only the first.
  const std::string body = R"({"genesis":"","peers":["1.2.3.4:17891","10.0.0.1:17891"]})";
  // A plain-http server with the same answer: a redirect there must never reach it.
  auto plain_listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(plain_listener);
  const uint16_t plain_port = net::local_addr(plain_listener->get())->port();
  std::atomic<int> plain_hits{0};
  std::atomic<bool> plain_stop{false};
  std::thread plain([&] {
    while (!plain_stop) {
      auto a = net::accept_for(plain_listener->get(), std::chrono::milliseconds(50));
      if (!a) continue;
      // Counted on accept, before anything is read, so even a bare connection would show up.
      ++plain_hits;
      char buf[2048];
      (void)::recv(a->fd.get(), buf, sizeof buf, 0);
      (void)net::write_all(a->fd.get(), ok(body));
    }
  });
  // "/moved" redirects by a relative path and so stays on https, "/to-http" leaves it, and "/loop"
  // points to itself, so that only the client's own limit can end it.
  std::map<std::string, std::string> routes = {
      {"/peers", ok(body)},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /peers\r\nContent-Length: 0\r\n\r\n"},
      {"/to-http", fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/peers\r\nContent-Length: 0\r\n\r\n",
                               plain_port)},
      {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"},
      {"/gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
  };
  TlsServer server(authority.cert(), authority.key(), routes);
  const std::string base = fmt::format("https://127.0.0.1:{}", server.port());
  HttpsOptions trusted;
  trusted.test_ca_file = authority.ca();
  auto fetch = https_fetcher(trusted);

  // Proxy variables in the environment are not followed: the GET goes out directly.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // The proxy variables point to port 1, where no proxy is expected, so a client that followed
  // them would fail here.
  auto got = fetch->get(base + "/peers");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  auto moved = fetch->get(base + "/moved");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, body);

  // Each of these must come back as an error with a text, since bootstrap_once puts that text into
  // its note.
  for (const char* path : {"/to-http", "/loop", "/gone"}) {
    SCOPED_TRACE(path);
    auto refused = fetch->get(base + path);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
  }
  // A plain-http address is refused by the client too, without a request.
  const int before = server.served();
  EXPECT_FALSE(fetch->get(fmt::format("http://127.0.0.1:{}/peers", server.port())));
  EXPECT_EQ(server.served(), before);
  // Without the test authority the system's roots do not know the server.
  EXPECT_FALSE(https_fetcher()->get(base + "/peers"));

  // The thread has to be joined before plain_hits is read, so that no connection is still being
  // counted, and before its std::thread object is destroyed, which would otherwise terminate the
  // program.
  plain_stop = true;
  plain.join();
  EXPECT_EQ(plain_hits, 0);

  // The whole thread: the answer's public address becomes a learned peer.
  test_support::NodeFixture fx;
  Shutdown shutdown;
  const auto note = bootstrap_once(base + "/peers", "", *fx.node, shutdown, *fetch);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->message, fmt::format("directory {}/peers: 1 listening node(s) to dial", base));
  EXPECT_EQ(fx.inner().learned_peers, std::set<std::string>{"1.2.3.4:17891"});
}

}  // namespace
}  // namespace quintaros::node::directory
