// All WebSocket stream code of the bridge lives in this one translation unit.
#include "service/ws_server.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "global/config.hpp"
#include "service/json_util.hpp"
#include "service/ws_client_manager.hpp"

namespace mcpbridge {

namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::size_t MaxMessageBytes = 64u << 20;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string queryParam(const HttpRequest& req, std::string_view key) {
  auto u = boost::urls::parse_origin_form(req.target());
  if (!u) return {};
  for (auto p : u->params(boost::urls::encoding_opts(true, false, false)))
    if (p.key == key) return p.has_value ? p.value : std::string();
  return {};
}

HttpResponse plainAnswer(const HttpRequest& req, http::status status, std::string body) {
  HttpResponse res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Closing status codes the page may end with that are no fault worth logging.
bool quietClose(int code) { return code == 1001 || code == 1006; }

// The layer under the page's WebSocket stream. It first hands over the bytes that came
// with the upgrade request, and it turns every text message into a binary one on its way
// in, remembering that it was text: the WebSocket layer fails the whole connection (1007)
// on a text message that is not UTF-8, where a page only gets "invalid req" for a broken
// message and stays connected. Compression is off, so the opcode is all that changes.
template <class Next>
class PageStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  PageStream(Next&& next, std::string early) : next_(std::move(next)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Whether the oldest message not yet taken came as text.
  bool takeWasText() {
    if (kinds_.empty()) return false;
    bool text = kinds_.front();
    kinds_.pop_front();
    return text;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{this, b}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return next_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    PageStream* s;
    Buffers b;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (!s->early_.empty()) {
          n = asio::buffer_copy(b, asio::buffer(s->early_));
          s->early_.erase(0, n);
          // Completes like a read: later, never inside the call that started it.
          asio::post(s->get_executor(), asio::append(std::move(self), error_code{}, n));
          return;
        }
        s->next_.async_read_some(b, std::move(self));
        return;
      }
      s->mark(b, n);
      self.complete(ec, n);
    }
  };

  // Follows the frame headers through the first n bytes of b, which hold what was just read.
  template <class Buffers>
  void mark(const Buffers& b, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(b); n > 0 && it != asio::buffer_sequence_end(b); ++it) {
      auto* p = static_cast<unsigned char*>(asio::mutable_buffer(*it).data());
      std::size_t len = std::min(n, asio::mutable_buffer(*it).size());
      n -= len;
      for (std::size_t i = 0; i < len;) {
        if (payload_ > 0) {
          auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, len - i));
          payload_ -= skip;
          i += skip;
          continue;
        }
        unsigned char& c = p[i++];
        if (have_ == 0) {
          // The first byte of a frame: FIN, reserved bits, opcode.
          unsigned op = c & 0x0F;
          if (op == 1 || op == 2) kinds_.push_back(op == 1);
          if (op == 1) c = static_cast<unsigned char>((c & 0xF0) | 2);
        }
        head_[have_++] = c;
        if (have_ == 2) {
          unsigned len7 = head_[1] & 0x7F;
          need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (have_ >= 2 && have_ == need_) {
          std::uint64_t size = head_[1] & 0x7F;
          std::size_t ext = size == 126 ? 2 : size == 127 ? 8 : 0;
          if (ext) size = 0;
          for (std::size_t k = 0; k < ext; ++k) size = (size << 8) | head_[2 + k];
          payload_ = size;
          have_ = 0;
          need_ = 2;
        }
      }
    }
  }

  Next next_;
  std::string early_;
  std::deque<bool> kinds_;
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payload_ = 0;
};

template <class Next>
void teardown(beast::role_type role, PageStream<Next>& s, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// The end of a page's connection once the Close frames are sent. Beast's own end of a TCP
// stream reads once and closes: a page that is still sending (a message over the limit) then
// gets a reset, which can take the Close frame, and the page's only news of why, with it. So
// what the page still sends is read and dropped until it closes its side, for at most 10 s.
template <class Next>
struct TeardownOp {
  static constexpr std::size_t Chunk = 16384;
  Next& next;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(Chunk);
  int state = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    auto& tcp = beast::get_lowest_layer(next);
    switch (state) {
      case 0:
        tcp.expires_after(std::chrono::seconds(10));
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
          state = 1;
          next.async_shutdown(std::move(self));  // TLS's own close first
          return;
        }
        [[fallthrough]];
      case 1:
        state = 2;
        tcp.socket().shutdown(asio::socket_base::shutdown_send, ec);
        break;
      default:
        if (ec) {  // the page's end, the time limit or a broken connection
          tcp.close();
          self.complete(error_code{});
          return;
        }
    }
    tcp.async_read_some(asio::buffer(buf.get(), Chunk), std::move(self));
  }
};

template <class Next, class Handler>
auto async_teardown(beast::role_type, PageStream<Next>& s, Handler&& handler) {
  return asio::async_compose<Handler, void(error_code)>(TeardownOp<Next>{s.next_layer()}, handler, s.next_layer());
}

template <class Next>
class WsConn final : public Client {
 public:
  WsConn(Next&& next, std::string early)
      : Client(ioContext().get_executor()), ws(std::move(next), std::move(early)), pingTimer(ioContext()) {}

  void setCloseReason(int code, std::string reason) override {
    closeReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  }

  void closeConn() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Runs op(token); a write still running after the write deadline closes the connection
  // (checked by writeWatch, so a write costs no timer of its own).
  template <class Op>
  asio::awaitable<error_code> timedWrite(Op op) {
    writeSince = std::chrono::steady_clock::now();
    writing = true;
    auto result = co_await op(asio::as_tuple(asio::use_awaitable));
    writing = false;
    co_return std::get<0>(result);
  }

  asio::awaitable<void> writeWatch() {
    auto self = shared();
    const auto limit = std::chrono::seconds(Cfg.WSWriteTimeoutSec);
    // Checked at a tenth of the limit: a stuck write ends at most 10% late.
    asio::steady_timer tick(ioContext());
    while (!stopped) {
      tick.expires_after(limit / 10);
      auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || stopped) co_return;
      if (writing && std::chrono::steady_clock::now() - writeSince >= limit) {
        closeConn();
        co_return;
      }
    }
  }

  std::shared_ptr<WsConn> shared() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  asio::awaitable<void> pingTask() {
    auto self = shared();
    for (;;) {
      pingTimer.expires_after(std::chrono::seconds(Cfg.WSPingClientIntervalSec));
      auto [ec] = co_await pingTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || stopped) co_return;
      auto wec = co_await timedWrite([&](auto tok) { return ws.async_ping({}, tok); });
      if (wec) {
        closeConn();
        co_return;
      }
    }
  }

  asio::awaitable<void> sendTask() {
    auto self = shared();
    asio::co_spawn(ioContext(), pingTask(), asio::detached);
    asio::co_spawn(ioContext(), writeWatch(), asio::detached);
    for (;;) {
      auto text = co_await SendChan.pop();
      if (!text) {
        co_await timedWrite([&](auto tok) { return ws.async_close(closeReason, tok); });
        break;
      }
      ws.text(true);
      auto ec = co_await timedWrite([&](auto tok) { return ws.async_write(asio::buffer(*text), tok); });
      if (ec) break;
      MLOG("send ws msg. client:{}, msg:{}", Id, *text);
    }
    stopped = true;
    pingTimer.cancel();
    SendChan.close();
    closeConn();
  }

  // Handles one page message. Nothing here waits: replies are queued (a task waits for
  // room only when the queue is full), so reading goes on at once.
  void handleRecvMessage(bool isText, std::string_view bytes) {
    auto self = shared_from_this();
    int opCode = isText ? 1 : 2;
    MLOG("recv ws msg. client:{}, opCode:{}, msg:{}", Id, opCode, bytes);
    if (!isText) {
      MLOG("invalid opCode. client:{}, opCode:{}", Id, opCode);
      queueMessage(self, "invalid opCode");
      return;
    }
    auto msg = decodeMessage(bytes);
    if (!msg) {
      MLOG("invalid ws text msg. client:{}, msg:{}", Id, bytes);
      queueMessage(self, "invalid req");
      return;
    }
    WsManager* m = wsManager();
    if (msg->cmd == "online" || msg->cmd == "offline") {
      queueMessage(self, encodeMessage({msg->id, msg->cmd, msg->cmd + " succ"}));
      if (m && msg->cmd == "online") m->onClientOnline(self);
      else if (m) m->onClientOffline(self);
    } else if (msg->cmd == "canvasOp") {
      // An answer is passed on as bytes: a lone surrogate in it is passed on as its escape,
      // which is what it is inside the JSON text that an answer is.
      if (hasLoneSurrogate(msg->data)) msg->data = escapeLoneSurrogates(msg->data);
      if (m) m->onForwardResp(self, msg->id, std::move(msg->data));
    } else {
      queueMessage(self, encodeMessage({msg->id, msg->cmd, "invalid cmd"}));
    }
  }

  asio::awaitable<void> recvTask() {
    auto self = shared();
    ws.read_message_max(MaxMessageBytes);
    error_code ec;
    beast::flat_buffer buf;
    for (;;) {
      std::tie(ec, std::ignore) = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      handleRecvMessage(ws.next_layer().takeWasText(),
                        std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
      buf.consume(buf.size());
      // A message far larger than usual gives its memory back at once.
      if (buf.capacity() > (1u << 20)) buf = beast::flat_buffer();
    }
    if (ec == beast::error::timeout) {
      MLOG("recv from client timeout. client:{}, err:{}", Id, ec.message());
    } else if (ec == websocket::error::closed && !IsClosed) {
      // A page the registry removed was sent a Close: its answer to it is no fault.
      int code = ws.reason().code == websocket::close_code::none ? 1005 : static_cast<int>(ws.reason().code);
      if (!quietClose(code)) {
        std::string reason(ws.reason().reason.c_str());
        MLOG("recv from client fail. client:{}, err:websocket: close {}{}", Id, code,
             reason.empty() ? "" : " " + reason);
      }
    }
    if (WsManager* m = wsManager()) {
      WsManager::Event ev{WsManager::Op::Unregister, self};
      co_await m->Events.push(std::move(ev));
    }
    closeConn();
  }

  websocket::stream<PageStream<Next>> ws;
  websocket::close_reason closeReason;
  asio::steady_timer pingTimer;
  bool stopped = false;
  bool writing = false;
  std::chrono::steady_clock::time_point writeSince;
};

template <class Next>
asio::awaitable<void> serveConn(Next stream, HttpRequest req, std::string early) {
  beast::get_lowest_layer(stream).expires_never();
  auto refuse = [&](http::status st, std::string body) -> asio::awaitable<void> {
    auto res = plainAnswer(req, st, std::move(body));
    setCorsHeaders(req, res);
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  };
  if (!isWebSocketRequest(req)) {
    co_await refuse(http::status::bad_request, "Bad Request\n");
    co_return;
  }
  // An Origin header, even an empty one, must name an allowed origin; no header passes.
  if (auto origin = req.find(http::field::origin); origin != req.end() && !isAllowedOrigin(origin->value())) {
    co_await refuse(http::status::forbidden, "Forbidden\n");
    co_return;
  }
  std::string remote;
  {
    error_code ec;
    auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  auto c = std::make_shared<WsConn<Next>>(std::move(stream), std::move(early));
  c->ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), std::chrono::seconds(Cfg.WSReadTimeoutSec), false});
  // The layer's own refusals of a broken handshake carry the cross-origin headers like
  // every other answer; the switch to WebSocket itself does not.
  c->ws.set_option(websocket::stream_base::decorator([origin = std::string(req[http::field::origin])](
                                                         websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) setCorsHeaders(origin, res);
  }));
  auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;  // the WebSocket layer has answered the handshake itself

  c->UserAgent = std::string(req[http::field::user_agent]);
  c->DocId = getUrlParamDocid(req);
  c->UserToken = getUrlParamAuthToken(req);
  c->Addr = getClientAddr(req, remote);
  c->Id = fmt::format("{}-{}-{}", nowMicros(), c->Addr, c->DocId);
  c->ConnectedAt = nowMicros();

  WsManager* m = wsManager();
  if (!m) co_return;
  WsManager::Event ev{WsManager::Op::Register, c};
  co_await m->Events.push(std::move(ev));
  asio::co_spawn(ioContext(), c->sendTask(), asio::detached);
  co_await c->recvTask();
}

}  // namespace

bool isWebSocketRequest(const HttpRequest& req) {
  return lower(req[http::field::connection]).find("upgrade") != std::string::npos &&
         lower(req[http::field::upgrade]) == "websocket";
}

std::string getHeaderAuthToken(const HttpRequest& req) { return trim(req[http::field::authorization]); }
std::string getUrlParamAuthToken(const HttpRequest& req) { return trim(queryParam(req, "Authorization")); }
std::string getUrlParamDocid(const HttpRequest& req) { return trim(queryParam(req, "docid")); }

std::string getClientAddr(const HttpRequest& req, const std::string& remoteAddr) {
  auto xff = req["X-Forwarded-For"];
  auto xri = req["X-Real-IP"];
  auto colon = remoteAddr.rfind(':');
  if ((!xff.empty() || !xri.empty()) && colon != std::string::npos) {
    std::string host = trim(xri);
    if (host.empty()) host = trim(xff.substr(0, xff.find(',')));
    return host + ":" + remoteAddr.substr(colon + 1);
  }
  return remoteAddr;
}

void setCorsHeaders(std::string_view origin, HttpResponse& res) {
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
  res.set(http::field::access_control_allow_headers,
          "Origin, X-Requested-With, Content-Type, Accept, Authorization, X-Access-Key");
  if (isAllowedOrigin(origin)) res.set(http::field::access_control_allow_origin, origin);
}

void setCorsHeaders(const HttpRequest& req, HttpResponse& res) { setCorsHeaders(req[http::field::origin], res); }

std::optional<HttpResponse> checkWsAuth(const HttpRequest& req, const std::string& remoteAddr) {
  if (!isWebSocketRequest(req)) return std::nullopt;
  auto headerToken = getHeaderAuthToken(req);
  auto paramToken = getUrlParamAuthToken(req);
  auto fails = [](const std::string& t) { return t.empty() || (Cfg.CheckToken && !Cfg.UserTokens.count(t)); };
  if (fails(headerToken) && fails(paramToken)) {
    MLOG("checkHeaderAuth failed. client:{}, headerToken:{}, paramToken:{}", remoteAddr, maskToken(headerToken),
         maskToken(paramToken));
    auto res = plainAnswer(req, http::status::unauthorized, "invalid Authorization\n");
    setCorsHeaders(req, res);
    return res;
  }
  if (auto docid = getUrlParamDocid(req); docid.empty()) {
    MLOG("checkDocid failed. client:{}, docid:{}", remoteAddr, docid);
    auto res = plainAnswer(req, http::status::bad_request, "not find docid\n");
    setCorsHeaders(req, res);
    return res;
  }
  return std::nullopt;
}

asio::awaitable<void> connHandler(beast::tcp_stream stream, HttpRequest req, std::string early) {
  return serveConn(std::move(stream), std::move(req), std::move(early));
}

asio::awaitable<void> connHandler(beast::ssl_stream<beast::tcp_stream> stream, HttpRequest req, std::string early) {
  return serveConn(std::move(stream), std::move(req), std::move(early));
}

void startWsRegistry() {
  auto m = std::make_unique<WsManager>();
  auto* raw = m.get();
  setWsManager(std::move(m));
  asio::co_spawn(ioContext(), raw->Start(), asio::detached);
}

void startWsServer() {
  if (!Cfg.RealHttpAddr.empty()) MLOG("ws server start succ, addr: {}", Cfg.RealHttpAddr);
  if (!Cfg.RealHttpsAddr.empty()) MLOG("wss server start succ, addr: {}", Cfg.RealHttpsAddr);
}

// The listeners behind the endpoint are shut down with the HTTP servers; upgraded
// connections end with the process.
void waitForWsShutdown() {
  if (WsManager* m = wsManager()) m->stop();
}

}  // namespace mcpbridge
