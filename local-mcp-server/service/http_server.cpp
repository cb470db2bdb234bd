/*
 * Answers the bridge's JSON API over HTTP and turns its calls into records for the page. The
 * constructor fills one route table, and handler() wraps it for a listener, which calls handle()
 * per request. There a request passes the preflight shortcut, checkWsAuth, the route lookup and
 * the Origin and Host check, in that order, before its route runs. Most routes build an
 * McpReqMessage from the query or body, forward it over link_ and await the answer text. Failures
 * inside a route come back as a JSON body with success false under HTTP status 200.
 */
#include "service/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "global/config.hpp"
#include "service/component_info.hpp"
#include "service/page_generating.hpp"
#include "service/ws_server.hpp"

namespace mcpbridge {

namespace {

std::string lower(std::string_view s) {
  // Works on bytes, so only single-byte letters change. The cast to unsigned char is needed
  // because tolower is undefined for negative char values.
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Returns 0 to 15, or -1 so that unescape can tell a bad digit from a zero.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus as blank only in queries. False on a broken escape.
bool unescape(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, while "%4"
      // at the end fails.
      if (i + 2 >= s.size()) return false;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// rawQuery becomes a view into target, so it is valid only as long as the request's target is
// unchanged. For "/api/x%20y?id=1" the path is "/api/x y" and rawQuery is "id=1", still encoded
// for parseQuery.
std::string pathOf(std::string_view target, std::string_view& rawQuery) {
  auto q = target.find('?');
  rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string_view raw = target.substr(0, q);
  std::string path;
  // A broken escape does not fail the request. The path is then used as it was sent and simply has
  // to match a route in that form.
  if (!unescape(raw, false, path)) path = std::string(raw);
  return path;
}

std::string bodyText(const Request& req) { return req.body(); }

}  // namespace

// Returns a view into the caller's text, so a result that outlives that text must be copied.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Compares exact spellings, so "tRUE" or "yes" gives nullopt and the caller picks the fallback.
std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// A missing key and a key with an empty value look the same here; a caller that must tell them
// apart has to walk items.
std::string QueryParams::get(std::string_view key) const {
  for (auto& [k, v] : items)
    if (k == key) return v;
  return {};
}

// Splits first and decodes afterwards, so an encoded "%26" stays inside its value. "a=1&b&c=x+y"
// gives a="1", b="" and c="x y"; repeated keys are all kept, in order.
QueryParams parseQuery(std::string_view raw) {
  QueryParams q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair with a semicolon or a broken escape is skipped, the rest is kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), true, k)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, v)) continue;
    q.items.emplace_back(std::move(k), std::move(v));
  }
  return q;
}

// Maps a route key to the message name (first) and the message type (second) put into the record.
// Several keys may share a type: updateNode and syncToDesign both send agentUpdateNode and differ
// by message name. The table is built on the first call and is constant afterwards.
const std::map<std::string, handlerInfo>& handlerInfoMap() {
  static const std::map<std::string, handlerInfo> m = {
      {"createPage", {"CreatePage", "agentCreateNode"}},
      {"createPageByCapture", {"CreatePageByCapture", "agentCreateNode"}},
      {"createComponent", {"CreateComponent", "agentCreateComponent"}},
      {"removeNode", {"RemoveNode", "agentRemoveNode"}},
      {"removeVariable", {"RemoveVariable", "removeVariable"}},
      {"replaceNode", {"ReplaceNode", "agentReplaceNode"}},
      {"updateNode", {"UpdateNode", "agentUpdateNode"}},
      {"syncToDesign", {"SyncToDesign", "agentUpdateNode"}},
      {"getSelectionCode", {"GetSelectionNode", "getSelectionNode"}},
      {"getSelectionNode", {"GetSelectionNode", "getSelectionNode"}},
      {"getFrontendCode", {"GetFrontendCode", "getFrontendCode"}},
      {"getScreenshot", {"GetScreenshot", "getScreenshot"}},
      {"getDesignDiff", {"GetDesignDiff", "getDesignDiff"}},
      {"getTeamLibraryList", {"GetTeamLibraryList", "getTeamLibraryList"}},
      {"getComponentInfo", {"GetComponentInfo", "getComponentInfo"}},
      {"getVariables", {"GetVariables", "getVariables"}},
      {"updateVariables", {"UpdateVariables", "updateVariables"}},
  };
  return m;
}

// Takes the raw Host header, drops the port and accepts localhost, a loopback address literal or
// the listen address. An empty or malformed host is refused.
bool isLoopbackOrListenHost(std::string_view hostHeader, const std::string& listenIp) {
  std::string_view h = trimSpace(hostHeader);
  std::string host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the closing bracket is at 4, so substr(1, 3) yields "::1". What follows the
    // bracket is ignored.
    host = std::string(h.substr(1, close - 1));
  } else {
    auto colon = h.find(':');
    host = std::string(h.substr(0, colon));
    // A second colon outside brackets means a bare IPv6 address, where host and port cannot be
    // told apart, so it is refused.
    if (colon != std::string_view::npos && h.find(':', colon + 1) != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  // Names compare without case and without the root's trailing dot.
  auto name = [](std::string n) {
    n = lower(n);
    if (n.size() > 1 && n.back() == '.') n.pop_back();
    return n;
  };
  std::string lh = name(host);
  if (lh == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (!ec && a.is_loopback()) return true;
  std::string listen = listenIp;
  // The host above has already lost its brackets, so a listen address written as "[::1]" must lose
  // them too before the comparison.
  if (listen.size() >= 2 && listen.front() == '[' && listen.back() == ']') listen = listen.substr(1, listen.size() - 2);
  // This is a comparison of text, not of parsed addresses. An empty listen address matches
  // nothing.
  return !listen.empty() && name(listen) == lh;
}

std::string refuseOriginOrHost(const Request& req, const AuthSettings& auth) {
  auto origin = req.find(http::field::origin);
  // The callback is tested first because calling an empty std::function throws. Without one, a
  // request that carries an Origin is refused.
  bool allowed = origin != req.end() && auth.isAllowedOrigin && auth.isAllowedOrigin(origin->value());
  if (origin != req.end() && !allowed) return "origin not allowed";
  // A cross-site <img> or <script> GET carries no Origin, but the browser still says
  // that another site sent it. Agents and curl send no such header.
  if (!allowed) {
    // An accepted Origin skips this check, since an allowed page may well be on another site and
    // would be reported as cross-site.
    auto site = lower(trimSpace(req["Sec-Fetch-Site"]));
    if (site == "cross-site" || site == "same-site") return "origin not allowed";
  }
  // The Host is checked even when the Origin was accepted, so passing one test does not replace
  // the other.
  if (!isLoopbackOrListenHost(req[http::field::host], auth.listenIp)) return "host not allowed";
  return {};
}

// A non-blank id wins and ids is then ignored. Otherwise ids is split at commas, trimmed, and
// stripped of blanks and duplicates: "1:2, 3:4,,1:2" gives first "1:2" and the list "1:2", "3:4".
// With nothing usable both results are empty.
std::pair<std::string, std::vector<std::string>> normalizeTargetNodeIds(std::string_view id, std::string_view ids) {
  std::vector<std::string> list;
  id = trimSpace(id);
  if (!id.empty()) {
    list.emplace_back(id);
  } else if (!ids.empty()) {
    while (true) {
      auto comma = ids.find(',');
      auto piece = trimSpace(ids.substr(0, comma));
      if (!piece.empty() && std::find(list.begin(), list.end(), piece) == list.end()) list.emplace_back(piece);
      // The test follows the piece's handling so that the last piece, which has no comma after it,
      // is still taken.
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
  }
  std::string first = list.empty() ? std::string() : list.front();
  return {first, list};
}

bool shouldForwardOutputFormat(std::string_view key) {
  return key == "getFrontendCode" || key == "getSelectionCode" || key == "getSelectionNode";
}

// Brings the accepted payload shapes to one array: a bare array, an object holding "variables" or
// "operations", or a single entry. {"variables": {"name": "a"}} becomes [{"name": "a"}]. An empty
// result tells the caller that there was no payload.
json::array normalizeVariablePayload(const json::value& v) {
  if (v.is_array()) return v.get_array();
  if (!v.is_object()) return {};
  const auto& o = v.get_object();
  for (const char* k : {"variables", "operations"}) {
    if (auto* x = o.if_contains(k)) {
      // The first key holding an array or object wins, even when that array is empty. Another kind
      // of value falls through to the next key.
      if (x->is_array()) return x->get_array();
      if (x->is_object()) return json::array{*x};
    }
  }
  // Without a wrapper, one non-null field of these is enough to treat the whole object as a single
  // entry.
  for (const char* k : {"id", "name", "action", "collection", "collectionId", "type"}) {
    if (auto* x = o.if_contains(k); x && !x->is_null()) return json::array{v};
  }
  return {};
}

// Copies the document fields that stand beside the payload. A field that is missing or of an
// unexpected kind leaves the record as it was.
void applyVariableCommonFields(McpReqMessage& rec, const json::object& o) {
  if (auto* d = o.if_contains("documentId")) {
    if (d->is_number()) {
      // Ids sent as numbers become plain digits without fraction or exponent: 12345.0 gives
      // "12345".
      double t = std::trunc(d->to_number<double>());
      // "%.0f" prints up to 309 digits for the largest double, plus a sign and the terminator, so
      // 400 bytes are enough.
      char buf[400];
      // Truncating -0.5 gives negative zero, which would print as "-0"; the comparison replaces it
      // with 0.0.
      std::snprintf(buf, sizeof buf, "%.0f", t == 0 ? 0.0 : t);
      rec.DocumentId = buf;
    } else if (d->is_string()) {
      rec.DocumentId = std::string(trimSpace(d->get_string()));
    }
  }
  if (auto* p = o.if_contains("documentPageId"); p && p->is_string()) rec.DocumentPageId = p->get_string();
}

// The text is laid out by hand because toJson would drop the blanks after the colons and commas
// and sort the keys. The message is still escaped.
std::string responseMsgBody(bool success, std::string_view message) {
  std::string out = success ? "{\"success\": true, \"message\": " : "{\"success\": false, \"message\": ";
  appendJsonString(out, message);
  out.push_back('}');
  return out;
}

// The routes capture this, so the server must stay at its address and outlive the handlers made
// from it.
HttpServer::HttpServer(PageLink link, AuthSettings auth, Hooks hooks)
    : link_(std::move(link)), auth_(std::move(auth)), hooks_(std::move(hooks)) {
  routes_[{http::verb::get, "/api/status"}] = [this](Request&, const PeerInfo& peer) -> asio::awaitable<std::string> {
    MLOG("recv http msg. client:{}, loc:/api/status", peer.remote);
    co_return hooks_.status ? hooks_.status() : std::string("{}");
  };
  registerMcpApiRoutes("/mcp/api");
  registerMcpApiRoutes("/api");
  // A GET route also takes HEAD.
  std::vector<std::pair<std::pair<http::verb, std::string>, Route>> heads;
  // The HEAD copies are gathered first and inserted afterwards, so the map does not grow while it
  // is being walked.
  for (auto& [k, r] : routes_)
    if (k.first == http::verb::get) heads.push_back({{http::verb::head, k.second}, r});
  for (auto& h : heads) routes_.insert(h);
}

// The constructor calls this once per prefix, so a route added here appears under both "/mcp/api"
// and "/api".
void HttpServer::registerMcpApiRoutes(const std::string& prefix) {
  auto common = [this](std::string key) {
    // commonHandler is a coroutine that takes key by reference. The reference stays good across
    // its suspensions because the string lives in this lambda, which the route table holds.
    return [this, key](Request& req, const PeerInfo& peer) { return commonHandler(req, peer, key); };
  };
  routes_[{http::verb::post, prefix + "/startPageGenerating"}] = [this](Request& req, const PeerInfo& peer) {
    return startPageGeneratingCommonHandler(req, peer);
  };
  for (auto key : {"createPage", "createPageByCapture", "createComponent", "removeNode", "removeVariable",
                   "replaceNode", "updateNode", "syncToDesign"})
    routes_[{http::verb::post, prefix + "/" + key}] = common(key);
  // Both selection routes run under the key getSelectionNode, so the page sees the same request
  // from either.
  routes_[{http::verb::get, prefix + "/getSelectionCode"}] = common("getSelectionNode");
  routes_[{http::verb::get, prefix + "/getSelectionNode"}] = common("getSelectionNode");
  routes_[{http::verb::get, prefix + "/getFrontendCode"}] = common("getFrontendCode");
  routes_[{http::verb::get, prefix + "/getScreenshot"}] = common("getScreenshot");
  routes_[{http::verb::post, prefix + "/getDesignDiff"}] = common("getDesignDiff");
  routes_[{http::verb::get, prefix + "/getTeamLibraryList"}] = common("getTeamLibraryList");
  // This route bypasses commonHandler: it builds no record here and hands the parsed query to
  // componentInfoHandler.
  routes_[{http::verb::get, prefix + "/getComponentInfo"}] = [this](Request& req, const PeerInfo&) {
    std::string_view raw;
    pathOf(req.target(), raw);
    return componentInfoHandler(link_, parseQuery(raw));
  };
  routes_[{http::verb::get, prefix + "/getVariables"}] = common("getVariables");
  routes_[{http::verb::post, prefix + "/updateVariables"}] = common("updateVariables");
}

// Fills a record from the query for GET or from the body for POST, stamps the type and message of
// key on it, then suspends until the page answers. Bad input returns early, before anything is
// forwarded.
asio::awaitable<std::string> HttpServer::commonHandler(Request& req, const PeerInfo& peer, const std::string& key) {
  McpReqMessage rec;
  std::string_view raw;
  std::string path = pathOf(req.target(), raw);
  const std::string body = req.method() == http::verb::post ? bodyText(req) : std::string();
  if (req.method() == http::verb::get) {
    auto q = parseQuery(raw);
    auto [first, list] = normalizeTargetNodeIds(q.get("id"), q.get("ids"));
    rec.TargetNodeId = first;
    rec.TargetNodeIds = list;
    if (shouldForwardOutputFormat(key)) {
      auto f = lower(trimSpace(q.get("outputFormat")));
      // Any other format is dropped without an error, and the record keeps its default.
      if (f == "json" || f == "html") rec.OutputFormat = f;
    }
    // A missing parameter leaves the field untouched, while one that is present but unreadable
    // sets it to false.
    if (auto d = q.get("includePropertyDetails"); !d.empty()) rec.IncludePropertyDetails = parseBool(d).value_or(false);
    rec.TeamLibraryId = q.get("teamLibraryId");
    rec.DocumentId = std::string(trimSpace(q.get("documentId")));
    rec.DocumentPageId = q.get("documentPageId");
    if (auto f = std::string(trimSpace(q.get("format"))); !f.empty()) rec.Format = upper(f);
    auto me = std::string(trimSpace(q.get("maxEdge")));
    int64_t n = 0;
    // from_chars accepts no leading plus, so it is stepped over here. "+512" gives 512; "512px",
    // "0" and "-5" are ignored because the whole text must be a positive number.
    const char* b = me.data() + (!me.empty() && me[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, me.data() + me.size(), n);
    if (!me.empty() && r.ec == std::errc() && r.ptr == me.data() + me.size() && n > 0) rec.MaxEdge = n;
  } else if (req.method() == http::verb::post) {
    // These two keys accept several payload shapes and so parse the JSON themselves; the other
    // POST bodies are decoded straight into the record.
    if (key == "removeVariable" || key == "updateVariables") {
      json::value v;
      std::string err;
      if (!parseJson(body, v, err)) {
        MLOG("invalid http mcp req. client:{}, msg:{}", peer.remote, body);
        co_return responseMsgBody(false, "invalid req");
      }
      // Must run before the list is taken, because normalizeVariablePayload copies and the copy
      // should carry the converted numbers.
      numbersToDouble(v);
      auto list = normalizeVariablePayload(v);
      if (list.empty()) {
        MLOG("missing variable payload. client:{}, msg:{}", peer.remote, body);
        co_return responseMsgBody(false, "missing variable payload");
      }
      (key == "removeVariable" ? rec.Variables : rec.Operations) = std::move(list);
      if (v.is_object()) applyVariableCommonFields(rec, v.get_object());
    } else if (McpReqMessage::decode(body, rec)) {
      // decode returns a true value on failure, so this is the error branch.
      MLOG("invalid http mcp req. client:{}, msg:{}", peer.remote, body);
      co_return responseMsgBody(false, "invalid req");
    }
  }
  auto it = handlerInfoMap().find(key);
  if (it == handlerInfoMap().end()) {
    MLOG("handler not supported. client:{}, key:{}, msg:{}", peer.remote, key, body);
    co_return responseMsgBody(false, "handler not supported");
  }
  // Set after decoding, so a type or message given in the body cannot override the one that
  // belongs to the route.
  rec.Type = it->second.hType;
  rec.Message = it->second.hMsg;
  std::string docId = routeDocumentId(link_, rec);
  MLOG("recv http msg. client:{}, loc:{}, documentId:{}, msg:{}", peer.remote, path, docId, body);
  auto answer = co_await forwardAndWait(link_, rec);
  // No answer is reported as "timeout" in a normal reply body.
  co_return answer ? std::move(*answer) : responseMsgBody(false, "timeout");
}

// Works like the POST side of commonHandler, but passes the page's answer through
// normalizeStartPageGeneratingResponse together with the record's GeneratingTaskId.
asio::awaitable<std::string> HttpServer::startPageGeneratingCommonHandler(Request& req, const PeerInfo& peer) {
  McpReqMessage rec;
  std::string_view raw;
  std::string path = pathOf(req.target(), raw);
  // A reference suffices because handle() awaits this coroutine, and the request stays with its
  // caller until then.
  const std::string& body = req.body();
  if (McpReqMessage::decode(body, rec)) {
    MLOG("invalid http mcp req. client:{}, msg:{}", peer.remote, body);
    co_return responseMsgBody(false, "invalid req");
  }
  rec.Type = "startPageGenerating";
  rec.Message = "StartPageGenerating";
  std::string docId = routeDocumentId(link_, rec);
  MLOG("recv http msg. client:{}, loc:{}, documentId:{}, msg:{}", peer.remote, path, docId, body);
  auto answer = co_await forwardAndWait(link_, rec);
  if (!answer) co_return responseMsgBody(false, "timeout");
  co_return normalizeStartPageGeneratingResponse(*answer, rec.GeneratingTaskId);
}

// The order of steps matters: the table is consulted before refuseOriginOrHost, so a request
// without a route leaves here with nullopt and does not meet that check.
asio::awaitable<std::optional<Response>> HttpServer::handle(Request& req, const PeerInfo& peer) {
  // Replies built here, refusals included, leave through done so that setCorsHeaders is applied to
  // them too.
  auto done = [&](Response r) -> std::optional<Response> {
    setCorsHeaders(req, r);
    return r;
  };
  // Preflight requests carry no credentials, so they are answered before checkWsAuth could turn
  // them away.
  if (req.method() == http::verb::options) co_return done(Response{http::status::ok, req.version()});
  if (auto refusal = checkWsAuth(req, peer.remote)) co_return done(std::move(*refusal));
  std::string_view raw;
  std::string path = pathOf(req.target(), raw);
  // Method and decoded path must match exactly; a known path with another method also counts as
  // not found.
  auto it = routes_.find({req.method(), path});
  // Everything no route takes belongs to the page's WebSocket endpoint.
  if (it == routes_.end()) co_return std::nullopt;
  if (auto why = refuseOriginOrHost(req, auth_); !why.empty()) {
    MLOG("refuse http msg. client:{}, loc:{}, reason:{}", peer.remote, path, why);
    Response r{http::status::forbidden, req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = responseMsgBody(false, why);
    co_return done(std::move(r));
  }
  std::string body = co_await it->second(req, peer);
  MLOG("resp http msg. client:{}, msg:{}", peer.remote, body);
  Response r{http::status::ok, req.version()};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  co_return done(std::move(r));
}

// The returned callbacks hold this and copies of the upgrade hooks, so the server must outlive the
// listener that uses them.
HttpListener::Handler HttpServer::handler() {
  HttpListener::Handler h;
  h.handle = [this](Request& req, const PeerInfo& peer) { return handle(req, peer); };
  h.unreadable = [this](const Request& req, const PeerInfo&) {
    MLOG("http read req body fail. err:{}", "http: request body too large");
    // An oversized body gets the same status and text as malformed JSON, so clients handle one
    // kind of failure.
    Response r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = responseMsgBody(false, "invalid req");
    // Answered before the route table, but still an answer of the access-checked listener.
    setCorsHeaders(req, r);
    return r;
  };
  h.upgradePlain = hooks_.wsPlain;
  h.upgradeTls = hooks_.wsTls;
  return h;
}

}  // namespace mcpbridge
