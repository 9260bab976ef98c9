// The peer directory's HTTPS client on libcurl.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "node/peers/peer_directory.h"

namespace quintaros::node::directory {

namespace {

// libcurl may call this many times for one body, so each piece is appended. Returning less than
// the size given would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Each get makes and frees its own handle, so calls share nothing but the options, which they only
// read.
class CurlFetcher final : public Fetcher {
 public:
  explicit CurlFetcher(HttpsOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    // The global set-up must come before the first handle; the once flag keeps fetchers built on
    // several threads from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<std::string, std::string> get(const std::string& url) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("cannot start an HTTPS client"));
    std::string body;
    // Must live until the handle is cleaned up. It starts empty, so an error without a detailed
    // message falls back to the generic text for its code.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // https only, the first request and every redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Direct, whatever the environment's proxy variables say.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.deadline.count()));
    // Keeps libcurl from using signals for its time-outs, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A status of 400 or above becomes an error, so a server's error page is not returned as the
    // body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.test_ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.test_ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
    return body;
  }

 private:
  HttpsOptions options_;
};

}  // namespace

std::unique_ptr<Fetcher> https_fetcher(HttpsOptions options) { return std::make_unique<CurlFetcher>(std::move(options)); }

}  // namespace quintaros::node::directory
