/*
 * Fetches a library's components from the page and builds the JSON reply text.
 * componentInfoHandler reads the query and picks one of three paths: a single unpaged request for
 * "local-" libraries, one batch at a given offset, or a loop that collects batches until the page
 * reports no more and then merges them. Requests go through requestComponentInfoBatch, and a
 * failure travels as the string side of ComponentResult until the handler turns it into a failure
 * reply.
 */
#include "service/component_info.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "service/http_server.hpp"

namespace mcpbridge {

namespace {

// Upper limit of a batch, and also the size used when the caller gives none.
constexpr int64_t kMaxBatch = 200;

// A missing or non-object value gives a shared static empty object; otherwise the reference points
// into v and lives only as long as v does.
const json::object& componentAsMap(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->get_object() : empty;
}

const json::array& componentAsArray(const json::value* v) {
  static const json::array empty;
  return v && v->is_array() ? v->get_array() : empty;
}

// A fraction is cut toward zero, so 2.9 gives 2. A missing or non-numeric value gives nullopt,
// which callers can tell from a real 0.
std::optional<int64_t> componentAsInt(const json::value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = std::trunc(v->to_number<double>());
  if (!(d > -9.3e18 && d < 9.3e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Decimal integer as strconv.Atoi reads it (optional sign).
std::optional<int64_t> atoi64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes a minus sign itself, so a second sign as in "+-5" has to be refused here.
  // Comparing ptr with the end refuses trailing text such as "12a", and a lone sign leaves s
  // empty.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || s[0] == '-' || s[0] == '+')
    return std::nullopt;
  return neg ? -n : n;
}

size_t componentCount(const json::object& data) { return componentAsArray(data.if_contains("components")).size(); }

// Variables and icons are asked for only at offset 0; mergeComponentInfoBatches takes them from
// the first page and nowhere else.
json::object batchOptions(int64_t offset, int64_t batch) {
  return json::object{{"includePropertyDetails", true},
                      {"componentOffset", offset},
                      {"componentLimit", batch},
                      {"includeVariables", offset == 0},
                      {"includeIcons", offset == 0}};
}

}  // namespace

bool parseComponentBool(std::string_view text, bool dflt) {
  auto t = trimSpace(text);
  if (t.empty()) return dflt;
  return parseBool(t).value_or(dflt);
}

// An unusable value becomes the maximum, not the nearest bound: "50" gives 50, while "0", "-3",
// "abc" and "500" give 200.
int64_t parseComponentBatchSize(std::string_view text) {
  auto n = atoi64(trimSpace(text));
  if (!n || *n <= 0 || *n > kMaxBatch) return kMaxBatch;
  return *n;
}

ComponentResult componentInfoDataFromResponse(std::string_view answer) {
  json::value v;
  std::string err;
  if (!parseJson(answer, v, err)) return err;
  if (v.is_null()) return json::object();
  if (!v.is_object()) return std::string("answer is not a JSON object");
  numbersToDouble(v);
  auto& o = v.get_object();
  // Only an explicit boolean false counts as failure; a missing or non-boolean "success" goes on
  // to the data.
  if (auto* s = o.if_contains("success"); s && s->is_bool() && !s->get_bool()) {
    std::string msg;
    if (auto* e = o.if_contains("error"); e && e->is_string()) msg = e->get_string();
    else if (auto* m = o.if_contains("message"); m && m->is_string()) msg = m->get_string();
    return msg.empty() ? std::string("getComponentInfo failed") : msg;
  }
  // A "data" member that is not an object becomes an empty object; without the member the whole
  // answer is taken as the data.
  if (auto* d = o.if_contains("data")) return d->is_object() ? d->get_object() : json::object();
  return std::move(o);
}

// Offset, limit and total must all be numbers, or there is no pagination at all. A missing or
// non-boolean hasMore reads as false, which ends the handler's loop.
std::optional<componentPagination> normalizeComponentPagination(const json::object& data) {
  const auto& p = componentAsMap(data.if_contains("pagination"));
  auto off = componentAsInt(p.if_contains("offset"));
  auto lim = componentAsInt(p.if_contains("limit"));
  auto tot = componentAsInt(p.if_contains("total"));
  if (!off || !lim || !tot) return std::nullopt;
  auto* more = p.if_contains("hasMore");
  return componentPagination{*off, *lim, *tot, more && more->is_bool() && more->get_bool()};
}

// Without pagination the page is taken to hold everything. With it, offset 200, size 200, 200
// components, total 450 and hasMore true give nextOffset 400 and complete false; a last batch of
// 50 at 400 gives nextOffset 600, past the total, and complete true.
json::object withSingleComponentBatchInfo(const json::object& data, int64_t offset, int64_t batchSize) {
  auto count = static_cast<int64_t>(componentCount(data));
  int64_t next = offset + std::max(batchSize, count);
  bool complete = true;
  int64_t total = count;
  if (auto p = normalizeComponentPagination(data)) {
    next = std::max(next, p->offset + std::max(p->limit, count));
    total = p->total;
    complete = !p->hasMore || next >= total;
  }
  json::object out = data;
  out["batchInfo"] = json::object{{"batchSize", batchSize},    {"batchCount", 1},
                                  {"currentOffset", offset},   {"nextOffset", next},
                                  {"totalComponents", total},  {"complete", complete}};
  return out;
}

json::object mergeComponentInfoBatches(const std::vector<json::object>& pages, int64_t batchSize) {
  if (pages.empty()) return json::object{{"variables", json::object()}, {"icons", json::array()}, {"components", json::array()}};
  json::array components;
  for (auto& p : pages)
    for (auto& c : componentAsArray(p.if_contains("components"))) components.push_back(c);
  const auto& first = pages.front();
  // The first page is the base: its other members survive, while later pages add only their
  // components.
  json::object out = first;
  auto* vars = first.if_contains("variables");
  out["variables"] = vars ? *vars : json::value(nullptr);
  out["icons"] = componentAsArray(first.if_contains("icons"));
  auto joined = static_cast<int64_t>(components.size());
  out["components"] = std::move(components);
  auto p = normalizeComponentPagination(first);
  int64_t total = p ? p->total : joined;
  // The merged result presents itself as one full page. The limit is the number joined, but total
  // is what the first page reported, so the two can differ.
  out["pagination"] = json::object{{"offset", 0}, {"limit", joined}, {"total", total}, {"hasMore", false}};
  out["batchInfo"] = json::object{{"batchSize", batchSize},
                                  {"batchCount", static_cast<int64_t>(pages.size())},
                                  {"totalComponents", total}};
  return out;
}

std::string componentInfoSuccessBody(json::object data) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  json::object o{{"success", true},
                 {"message", "Component info retrieved successfully"},
                 {"data", std::move(data)},
                 {"timestamp", static_cast<int64_t>(ms)}};
  return toJson(o);
}

asio::awaitable<ComponentResult> requestComponentInfoBatch(const PageLink& link, const std::string& documentId,
                                                           const std::string& libraryId, json::object options) {
  McpReqMessage rec;
  rec.Type = "getComponentInfo";
  rec.Message = "GetComponentInfo";
  rec.TeamLibraryId = libraryId;
  rec.DocumentId = documentId;
  rec.Options = std::move(options);
  auto answer = co_await forwardAndWait(link, rec);
  // nullopt also means that the page left before answering; both cases are reported as "timeout".
  if (!answer) co_return std::string("timeout");
  co_return componentInfoDataFromResponse(*answer);
}

asio::awaitable<std::string> componentInfoHandler(const PageLink& link, QueryParams q) {
  std::string lib(trimSpace(q.get("teamLibraryId")));
  if (lib.empty()) co_return responseMsgBody(false, "Missing teamLibraryId");
  bool local = lib.starts_with("local-");
  bool single = parseComponentBool(q.get("singleBatch"), false);
  auto off = atoi64(trimSpace(q.get("componentOffset")));
  int64_t offset = off && *off > 0 ? *off : 0;
  int64_t batch = parseComponentBatchSize(q.get("componentLimit"));
  bool details = local ? parseComponentBool(q.get("includePropertyDetails"), true) : true;
  std::string docId(trimSpace(q.get("documentId")));

  if (local) {
    json::object opts{{"includePropertyDetails", details}, {"includeVariables", true}, {"includeIcons", true}};
    auto r = co_await requestComponentInfoBatch(link, docId, lib, std::move(opts));
    if (auto* e = std::get_if<std::string>(&r)) co_return responseMsgBody(false, *e);
    co_return componentInfoSuccessBody(std::get<json::object>(std::move(r)));
  }
  if (single) {
    auto r = co_await requestComponentInfoBatch(link, docId, lib, batchOptions(offset, batch));
    if (auto* e = std::get_if<std::string>(&r)) co_return responseMsgBody(false, *e);
    co_return componentInfoSuccessBody(withSingleComponentBatchInfo(std::get<json::object>(r), offset, batch));
  }
  std::vector<json::object> pages;
  // The full fetch starts at 0 and ignores componentOffset. With size 200 and 450 components it
  // asks at 0, 200 and 400; one failed batch discards what was collected.
  int64_t cur = 0;
  for (;;) {
    auto r = co_await requestComponentInfoBatch(link, docId, lib, batchOptions(cur, batch));
    if (auto* e = std::get_if<std::string>(&r)) co_return responseMsgBody(false, *e);
    pages.push_back(std::get<json::object>(std::move(r)));
    auto p = normalizeComponentPagination(pages.back());
    if (!p) {
      co_return responseMsgBody(false,
                                "Plugin response missing pagination; lumovant/plugin may not include server-side "
                                "pagination support");
    }
    if (!p->hasMore) co_return componentInfoSuccessBody(mergeComponentInfoBatches(pages, batch));
    int64_t next = p->offset + std::max(p->limit, static_cast<int64_t>(componentCount(pages.back())));
    // A page that reports the same or an earlier position would keep this loop running forever, so
    // the cursor must grow with each batch.
    if (cur >= next) co_return responseMsgBody(false, "Invalid pagination cursor from plugin");
    cur = next;
  }
}

}  // namespace mcpbridge
