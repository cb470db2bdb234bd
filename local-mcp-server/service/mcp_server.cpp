/*
 * Answers JSON-RPC messages posted to /mcp and passes page work on to the design page. A request
 * first goes through the HTTP checks, then its body is parsed and each message is dispatched, one
 * by one for a batch. Dispatch validates the envelope, answers the fixed methods itself and hands
 * a tool call to its handler. The two page tools build a request record, wait for the page's
 * answer over the shared link and return it as text, or "timeout" when none came. A message that
 * needs no answer yields an empty optional, which becomes a 202 without a body.
 */
#include "service/mcp_server.hpp"

#include <algorithm>
#include <cmath>

#include "global/config.hpp"
#include "service/page_generating.hpp"

namespace mcpbridge {

namespace {

// Error codes defined by JSON-RPC 2.0. An unknown tool name is reported as invalid params, since
// the method tools/call itself exists.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// id must be the caller's own id, or null when none could be read from the message.
json::value rpcError(const json::value& id, int code, std::string_view message) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
}

json::value rpcResult(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Response jsonResponse(const Request& req, http::status st, const json::value& body) {
  Response r{st, req.version()};
  r.set(http::field::content_type, "application/json");
  r.body() = toJson(body);
  return r;
}

// Wraps the text in the one-element content list of a tool result; isError is written only when
// true, so its absence means success.
json::value textResult(const ToolResult& t) {
  json::object o{{"content", json::array{json::object{{"type", "text"}, {"text", t.text}}}}};
  if (t.isError) o["isError"] = true;
  return o;
}

// A required text argument, or the reason it cannot be had.
std::variant<std::string, std::string> requiredText(const json::object& args, const char* name) {
  // Both alternatives are std::string, so only the index tells them apart: 0 holds the value, 1
  // the reason. {"message":5} gives index 1 with: argument "message" is not a string. An empty
  // string passes as a value.
  auto* v = args.if_contains(name);
  if (!v) return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                        std::string("required argument \"") + name + "\" not found");
  if (!v->is_string())
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  std::string("argument \"") + name + "\" is not a string");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(v->get_string()));
}

// Absent, null and non-string values all come back as "", which McpReqMessage::toJson leaves out.
std::string optionalText(const json::object& args, const char* name) {
  auto* v = args.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<json::value> anyArg(const json::object& args, const char* name) {
  auto* v = args.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  // Works on a copy because args is const and numbersToDouble changes its argument in place.
  json::value x = *v;
  numbersToDouble(x);
  return x;
}

json::value schemaProp(const char* type, const char* description) {
  return json::object{{"type", type}, {"description", description}};
}

// An id must come back as it was sent; 1e400 reads as infinity, which JSON cannot write.
bool isId(const json::value& v) {
  return v.is_string() || v.is_int64() || v.is_uint64() || (v.is_double() && std::isfinite(v.get_double()));
}

}  // namespace

McpServer::McpServer(PageLink link, AuthSettings auth) : link_(std::move(link)), auth_(std::move(auth)) {}

// The schemas only describe the arguments to the client; the checks themselves sit in the
// handlers. A change to a name or a "required" list here needs the matching change in dispatch or
// in the handler's requiredText call.
json::value McpServer::toolsList() const {
  json::array tools;
  tools.push_back(json::object{
      {"name", "ping"},
      {"description", "ping连通测试"},
      {"inputSchema", json::object{{"type", "object"},
                                   {"properties", json::object{{"message", schemaProp("string", "ping消息")}}},
                                   {"required", json::array{"message"}}}}});
  tools.push_back(json::object{
      {"name", "createPage"},
      {"description", "创建页面"},
      {"inputSchema",
       json::object{{"type", "object"},
                    {"properties", json::object{{"code", schemaProp("string", "页面代码")},
                                                {"placeholderNodeId", schemaProp("string", "页面生成占位层 ID")},
                                                {"generatingTaskId", schemaProp("string", "页面生成任务 ID")},
                                                {"documentId", schemaProp("string", "目标 Vellox 文件 ID")}}},
                    {"required", json::array{"code"}}}}});
  tools.push_back(json::object{
      {"name", "startPageGenerating"},
      {"description", "创建页面生成占位层"},
      {"inputSchema",
       json::object{{"type", "object"},
                    {"properties", json::object{{"generatingTaskId", schemaProp("string", "页面生成任务 ID")},
                                                {"width", schemaProp("number", "占位层宽度")},
                                                {"height", schemaProp("number", "占位层高度")},
                                                {"name", schemaProp("string", "占位层名称")},
                                                {"timeoutMs", schemaProp("number", "生成超时时间，单位毫秒")},
                                                {"documentId", schemaProp("string", "目标 Vellox 文件 ID")}}}}}});
  return json::object{{"tools", std::move(tools)}};
}

asio::awaitable<ToolResult> McpServer::onPing(const json::object& args) {
  auto m = requiredText(args, "message");
  // A bad argument is a failed tool result, not a JSON-RPC error, so it reaches the caller as text
  // with isError set.
  if (m.index() == 1) co_return ToolResult{"参数错误: " + std::get<1>(m), true};
  co_return ToolResult{"pong: " + std::get<0>(m)};
}

asio::awaitable<ToolResult> McpServer::onCreatePage(const json::object& args) {
  auto code = requiredText(args, "code");
  if (code.index() == 1) {
    MLOG("mcp read req code fail. err:{}", std::get<1>(code));
    co_return ToolResult{"invalid req"};
  }
  MLOG("recv mcp msg. code:{}", std::get<0>(code));
  McpReqMessage rec;
  rec.Code = std::get<0>(code);
  rec.Type = "agentCreateNode";
  rec.Message = "CreatePage";
  rec.PlaceholderNodeId = optionalText(args, "placeholderNodeId");
  rec.GeneratingTaskId = optionalText(args, "generatingTaskId");
  rec.DocumentId = optionalText(args, "documentId");
  // rec lives in this coroutine's frame, so it stays valid while the wait is suspended.
  auto answer = co_await forwardAndWait(link_, rec);
  co_return ToolResult{answer ? std::move(*answer) : std::string("timeout")};
}

// Needs no argument at all. Code stays empty here, and toJson would still write it, as "code":"".
asio::awaitable<ToolResult> McpServer::onStartPageGenerating(const json::object& args) {
  McpReqMessage rec;
  rec.Type = "startPageGenerating";
  rec.Message = "StartPageGenerating";
  rec.GeneratingTaskId = optionalText(args, "generatingTaskId");
  rec.Width = anyArg(args, "width");
  rec.Height = anyArg(args, "height");
  rec.Name = anyArg(args, "name");
  rec.TimeoutMs = anyArg(args, "timeoutMs");
  rec.DocumentId = optionalText(args, "documentId");
  auto answer = co_await forwardAndWait(link_, rec);
  // The timeout text goes through the same normalizing call as a real answer, together with the
  // task id the caller sent.
  std::string text = answer ? std::move(*answer) : std::string("timeout");
  co_return ToolResult{normalizeStartPageGeneratingResponse(text, rec.GeneratingTaskId)};
}

// Gives the answer to one message, or nullopt when it needs none. The envelope is checked before
// the method name, so later branches can rely on a valid id and on params being an object.
asio::awaitable<std::optional<json::value>> McpServer::dispatch(const json::value& msg) {
  if (!msg.is_object()) co_return rpcError(nullptr, kInvalidRequest, "Invalid Request");
  const auto& o = msg.get_object();
  auto* idp = o.if_contains("id");
  auto* method = o.if_contains("method");
  auto* ver = o.if_contains("jsonrpc");
  bool validVersion = ver && ver->is_string() && ver->get_string() == "2.0";
  if (!method) {
    // A response from the client: nothing asked for one, nothing to answer.
    if (validVersion && idp && (o.contains("result") || o.contains("error"))) co_return std::nullopt;
    // An unusable id is replaced by null: {"id":[1]} is answered with "id":null.
    co_return rpcError(idp && isId(*idp) ? *idp : json::value(nullptr), kInvalidRequest, "Invalid Request");
  }
  // A missing id is allowed, but one that is present must pass isId, so "id":null is refused
  // instead of being taken for a notification.
  if (!validVersion || !method->is_string() || (idp && !isId(*idp)))
    co_return rpcError(idp && isId(*idp) ? *idp : json::value(nullptr), kInvalidRequest, "Invalid Request");
  std::string_view m = method->get_string();
  // Stands after the envelope check, so a malformed message without an id still gets an error.
  // Returning here also means that a tools/call without an id runs no tool.
  if (!idp) co_return std::nullopt;  // notifications need no answer
  const json::value& id = *idp;
  // Stands in for absent or null params and arguments. As both branches of the conditionals below
  // are const lvalues, the references bind without a copy, and being static it outlives the
  // suspensions.
  static const json::object emptyObj;
  auto* pp = o.if_contains("params");
  if (pp && !pp->is_object() && !pp->is_null()) co_return rpcError(id, kInvalidParams, "Invalid params");
  const json::object& params = pp && pp->is_object() ? pp->get_object() : emptyObj;

  if (m == "initialize") {
    // A requested version is echoed only if it is in the supported list; otherwise the client is
    // offered the front entry, so that list must not be empty and its order matters.
    std::string version = kMcpProtocolVersions.front();
    if (auto* pv = params.if_contains("protocolVersion"); pv && pv->is_string()) {
      std::string asked(pv->get_string());
      if (std::find(kMcpProtocolVersions.begin(), kMcpProtocolVersions.end(), asked) != kMcpProtocolVersions.end())
        version = asked;
    }
    json::object caps{{"tools", json::object{{"listChanged", true}}},
                      {"resources", json::object{{"subscribe", true}, {"listChanged", true}}},
                      {"prompts", json::object{{"listChanged", true}}}};
    co_return rpcResult(id, json::object{{"protocolVersion", version},
                                         {"capabilities", std::move(caps)},
                                         {"serverInfo", json::object{{"name", kMcpServerName},
                                                                     {"version", kMcpServerVersion}}}});
  }
  if (m == "ping") co_return rpcResult(id, json::object());
  if (m == "tools/list") co_return rpcResult(id, toolsList());
  // Resources and prompts are declared in the initialize answer, so their list calls return empty
  // lists instead of "Method not found".
  if (m == "resources/list") co_return rpcResult(id, json::object{{"resources", json::array()}});
  if (m == "resources/templates/list") co_return rpcResult(id, json::object{{"resourceTemplates", json::array()}});
  if (m == "prompts/list") co_return rpcResult(id, json::object{{"prompts", json::array()}});
  if (m == "resources/subscribe" || m == "resources/unsubscribe") co_return rpcResult(id, json::object());
  if (m == "tools/call") {
    auto* name = params.if_contains("name");
    if (!name || !name->is_string()) co_return rpcError(id, kInvalidParams, "Invalid params: missing tool name");
    auto* a = params.if_contains("arguments");
    if (a && !a->is_object() && !a->is_null()) co_return rpcError(id, kInvalidParams, "Invalid params: arguments");
    const json::object& args = a && a->is_object() ? a->get_object() : emptyObj;
    // tool and args point into the message held by handle, which keeps the parsed body alive until
    // dispatch has finished.
    std::string_view tool = name->get_string();
    ToolResult r;
    if (tool == "ping") r = co_await onPing(args);
    else if (tool == "createPage") r = co_await onCreatePage(args);
    else if (tool == "startPageGenerating") r = co_await onStartPageGenerating(args);
    else co_return rpcError(id, kInvalidParams, "Unknown tool: " + std::string(tool));
    co_return rpcResult(id, textResult(r));
  }
  co_return rpcError(id, kMethodNotFound, "Method not found");
}

// The order of checks decides the status: path 404, origin or host 403, verb 405, protocol version
// 400, then the body. The body is therefore parsed only for requests that passed all the others.
asio::awaitable<std::optional<Response>> McpServer::handle(Request& req, const PeerInfo&) {
  std::string_view target = req.target();
  // Drops the query, so "/mcp?x=1" matches; without a '?', find gives npos and substr keeps the
  // whole target. "/mcp/" does not match.
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/mcp") {
    Response r{http::status::not_found, req.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "404 page not found\n";
    co_return r;
  }
  if (auto why = refuseOriginOrHost(req, auth_); !why.empty())
    co_return jsonResponse(req, http::status::forbidden, rpcError(nullptr, kInvalidRequest, why));
  if (req.method() != http::verb::post) {
    // No server-initiated stream and no sessions to end.
    Response r{http::status::method_not_allowed, req.version()};
    r.set(http::field::allow, "POST");
    r.set(http::field::content_type, "application/json");
    r.body() = toJson(rpcError(nullptr, kInvalidRequest, "Method not allowed"));
    co_return r;
  }
  // A request without this header is accepted; only a value outside the supported list is refused.
  if (auto pv = req.find("MCP-Protocol-Version"); pv != req.end()) {
    std::string v(pv->value());
    if (std::find(kMcpProtocolVersions.begin(), kMcpProtocolVersions.end(), v) == kMcpProtocolVersions.end())
      co_return jsonResponse(req, http::status::bad_request,
                             rpcError(nullptr, kInvalidRequest, "Unsupported protocol version: " + v));
  }
  json::value body;
  std::string err;
  if (!parseJson(req.body(), body, err))
    co_return jsonResponse(req, http::status::bad_request, rpcError(nullptr, kParseError, "Parse error"));
  if (body.is_array()) {
    if (body.get_array().empty())
      co_return jsonResponse(req, http::status::bad_request, rpcError(nullptr, kInvalidRequest, "Invalid Request"));
    json::array out;
    // Messages run one after another, so a slow tool call delays those behind it, and answers keep
    // the batch order. [1, {"jsonrpc":"2.0","method":"x"}] yields a single error, for the 1, as
    // the second is a notification.
    for (auto& m : body.get_array())
      if (auto r = co_await dispatch(m)) out.push_back(std::move(*r));
    // Nothing but notifications or client responses: an empty array must not be sent, so the reply
    // is a bare 202.
    if (out.empty()) co_return Response{http::status::accepted, req.version()};
    co_return jsonResponse(req, http::status::ok, out);
  }
  auto r = co_await dispatch(body);
  if (!r) co_return Response{http::status::accepted, req.version()};
  co_return jsonResponse(req, http::status::ok, *r);
}

// The first callback captures this, so the server must outlive any listener using the handler. It
// returns the awaitable of handle, which holds req by reference, so the request must live until
// that completes. The second callback builds its 413 answer at once, without reading the body, and
// so uses a null id.
HttpListener::Handler McpServer::handler() {
  HttpListener::Handler h;
  h.handle = [this](Request& req, const PeerInfo& peer) { return handle(req, peer); };
  h.unreadable = [](const Request& req, const PeerInfo&) {
    return jsonResponse(req, http::status::payload_too_large,
                        rpcError(nullptr, kInvalidRequest, "request body too large"));
  };
  return h;
}

}  // namespace mcpbridge
