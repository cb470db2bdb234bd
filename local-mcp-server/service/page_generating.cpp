/*
 * Turns the page's JSON reply to a start-page request into a fixed set of fields for the agent: it
 * parses the text, picks out the target node, status and request id, then adds the caller's task
 * id and the current time.
 */
#include "service/page_generating.hpp"

#include <chrono>

#include "service/json_util.hpp"

namespace mcpbridge {

std::string normalizeStartPageGeneratingResponse(std::string_view answer, const std::string& generatingTaskId) {
  json::value v;
  std::string err;
  if (!parseJson(answer, v, err)) return std::string(answer);
  if (v.is_null()) v = json::object();
  if (!v.is_object()) return std::string(answer);
  auto& o = v.get_object();
  std::string target;
  if (auto* ni = o.if_contains("nodeInfo"); ni && ni->is_object()) {
    if (auto* t = ni->get_object().if_contains("targetNodeId"); t && t->is_string()) target = t->get_string();
  }
  std::string status = "completed";
  if (auto* s = o.if_contains("status"); s && s->is_string() && !s->get_string().empty()) status = s->get_string();
  // A target node counts as success whatever the status, and "accepted" counts without one. An
  // answer of {} therefore gives status "completed" with success false.
  bool success = !target.empty() || status == "accepted";
  json::value requestId = nullptr;
  if (auto* r = o.if_contains("requestId")) {
    requestId = *r;
    numbersToDouble(requestId);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  json::object out;
  out["success"] = success;
  out["status"] = status;
  out["requestId"] = std::move(requestId);
  out["placeholderNodeId"] = target;
  out["targetNodeId"] = target;
  out["generatingTaskId"] = generatingTaskId;
  out["timestamp"] = static_cast<int64_t>(ms);
  return toJson(out);
}

}  // namespace mcpbridge
