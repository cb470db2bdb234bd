/*
 * Fetches a URL with libcurl, loaded at run time, and hands back either the reply or an error
 * text. http_get does the blocking transfer on a handle of its own, collecting the body through
 * on_body under a size limit; fetch_text runs it through spawn_blocking and decodes the body to
 * text using the reply's content type. The loaded function table is shared by all calls and is not
 * changed once built.
 */
#include "server/utils/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <boost/url/parse.hpp>

#include <string>

#include "server/utils/blocking.hpp"
#include "server/utils/charset.hpp"
#include "server/utils/logging.hpp"

namespace fontdock::utils {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::utils::http_client";

// Shared between http_get and on_body through CURLOPT_WRITEDATA, so it must outlive the transfer.
// The flag lets http_get tell a refused chunk from other write errors.
struct Body {
  std::string text;
  std::size_t limit;
  bool too_large = false;
};

// Refusing a chunk makes libcurl end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  // The text never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 3 exceeds the 2 left and is refused whole.
  if (n > body->limit - body->text.size()) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

// libcurl, and the two dozen libraries it pulls in, are loaded on the first
// call instead of at every start: only the font-manager routes use them.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  std::string error;  // why it could not be loaded
};

template <class F>
bool resolve(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// The static initialiser runs once even when threads race here, which also keeps global_init to a
// single call. A failed load is kept as well and not tried again.
const Curl& curl() {
  static const Curl api = [] {
    Curl c;
    // Never closed: the library stays for the life of the process.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib || !resolve(lib, "curl_global_init", c.global_init) || !resolve(lib, "curl_easy_init", c.easy_init) ||
        !resolve(lib, "curl_easy_cleanup", c.easy_cleanup) || !resolve(lib, "curl_easy_setopt", c.easy_setopt) ||
        !resolve(lib, "curl_easy_perform", c.easy_perform) || !resolve(lib, "curl_easy_getinfo", c.easy_getinfo) ||
        !resolve(lib, "curl_easy_strerror", c.easy_strerror)) {
      const char* why = ::dlerror();
      // Drops the pointers already resolved: http_get tests easy_init alone, so it must be null
      // whenever any symbol is missing.
      c = Curl{};
      c.error = std::string("failed to load the HTTP client: ") + (why ? why : "libcurl.so.4");
      return c;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return api;
}

struct EasyHandle {
  // Must stay declared before h, whose initialiser calls through it.
  const Curl& api;
  CURL* h = api.easy_init();
  ~EasyHandle() {
    if (h) api.easy_cleanup(h);
  }
};

}  // namespace

bool is_loopback_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  // A URL that does not parse counts as not loopback, so certificate checks stay on for it.
  if (!parsed) return false;
  std::string host = parsed->host();
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  auto ip = parsed->host_ipv4_address();
  return parsed->host_type() == boost::urls::host_type::ipv4 && (ip.to_uint() >> 24) == 127;
}

std::variant<HttpReply, std::string> http_get(const std::string& url, const HttpGetOptions& options) {
  const Curl& api = curl();
  if (!api.easy_init) return api.error;
  EasyHandle easy{api};
  if (!easy.h) return std::string("failed to create the HTTP client");
  CURL* h = easy.h;
  HttpReply reply;
  // Starts zeroed, so a first byte still zero after a failure means libcurl left no detail and the
  // general text for the code is used.
  char error[CURL_ERROR_SIZE] = {};
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned as the reply itself. Following it could carry the relaxed loopback
  // settings below to another host.
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Null asks for no compression and turns off decoding, so the limit counts body bytes as they
  // arrive.
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  Body body{.text = {}, .limit = options.max_body};
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // A declared length over the limit ends the call before any body is read.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  if (is_loopback_url(url)) {
    // The managers answer on this machine: a proxy would only send the call
    // elsewhere, and their self-made certificates name no issuer we know.
    api.easy_setopt(h, CURLOPT_NOPROXY, "*");
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = api.easy_perform(h);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    log_error(kTarget, "[http_get] Reply from {} is larger than {} bytes, dropped", url, options.max_body);
    return "reply larger than " + std::to_string(options.max_body) + " bytes";
  }
  if (rc != CURLE_OK) return std::string(error[0] ? error : api.easy_strerror(rc));
  reply.body = std::move(body.text);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the handle and goes with it, so it is taken over before easy is
  // destroyed.
  char* type = nullptr;
  if (api.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
  return reply;
}

// Both alternatives are strings, so only the index tells them apart: 0 holds the decoded text, 1
// the error.
boost::asio::awaitable<std::variant<std::string, std::string>> fetch_text(std::string url, HttpGetOptions options) {
  auto call = [url = std::move(url), options] { return http_get(url, options); };
  auto op = spawn_blocking(call);
  auto result = co_await std::move(op);
  if (auto* err = std::get_if<std::string>(&result)) co_return std::variant<std::string, std::string>(std::in_place_index<1>, *err);
  auto& reply = std::get<HttpReply>(result);
  std::optional<std::string_view> type;
  if (reply.content_type) type = *reply.content_type;
  co_return std::variant<std::string, std::string>(std::in_place_index<0>, decode_body_text(reply.body, type));
}

}  // namespace fontdock::utils
