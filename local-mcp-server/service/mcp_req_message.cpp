/*
 * Turns the request record into compact JSON text and reads it back from a request body. On the
 * way out, small helpers append one member each to a shared string, and a shared flag decides
 * whether a comma goes first; members without content are skipped, apart from "code". On the way
 * in, the body is parsed, its keys are matched without regard to case, and a reader checks the
 * value and fills the field. An empty error optional means success, and the first error ends the
 * reading.
 */
#include "service/mcp_req_message.hpp"

#include <strings.h>

#include <limits>

namespace mcpbridge {

namespace {

// Expects first to be true for the opening member and clears it, so later calls put a comma before
// their key. k goes in unescaped and must be a plain literal.
void key(std::string& out, bool& first, const char* k) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += k;
  out += "\":";
}

void text(std::string& out, bool& first, const char* k, const std::string& v) {
  if (v.empty()) return;
  key(out, first, k);
  appendJsonString(out, v);
}

// Only absence and null are skipped: a width of 0 is still written, unlike a MaxEdge of 0.
void any(std::string& out, bool& first, const char* k, const std::optional<json::value>& v) {
  if (!v || v->is_null()) return;
  key(out, first, k);
  appendJson(out, *v);
}

// Lengths are compared first because a string_view carries no terminator; strncasecmp then reads
// at most a.size() bytes.
bool ieq(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

using Err = std::optional<std::string>;

Err wrongType(std::string_view k) { return "wrong type for field " + std::string(k); }

Err readText(const json::value& v, std::string_view k, std::string& dst) {
  // null counts as not given, so dst keeps what it had.
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongType(k);
  dst = v.get_string();
  return {};
}

// Takes v by value because numbersToDouble rewrites it in place. It has no failing case and
// returns Err only to fit the chain in decode.
Err readAny(json::value v, std::optional<json::value>& dst) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  numbersToDouble(v);
  dst = std::move(v);
  return {};
}

}  // namespace

std::string McpReqMessage::toJson() const {
  std::string out = "{";
  bool first = true;
  key(out, first, "code");
  appendJsonString(out, Code);
  text(out, first, "type", Type);
  text(out, first, "message", Message);
  text(out, first, "placeholderNodeId", PlaceholderNodeId);
  text(out, first, "generatingTaskId", GeneratingTaskId);
  if (!Options.empty()) {
    key(out, first, "options");
    appendJson(out, Options);
  }
  any(out, first, "width", Width);
  any(out, first, "height", Height);
  any(out, first, "name", Name);
  any(out, first, "timeoutMs", TimeoutMs);
  text(out, first, "targetNodeId", TargetNodeId);
  if (!TargetNodeIds.empty()) {
    key(out, first, "targetNodeIds");
    out.push_back('[');
    for (size_t i = 0; i < TargetNodeIds.size(); ++i) {
      if (i) out.push_back(',');
      appendJsonString(out, TargetNodeIds[i]);
    }
    out.push_back(']');
  }
  text(out, first, "documentId", DocumentId);
  text(out, first, "documentPageId", DocumentPageId);
  text(out, first, "teamLibraryId", TeamLibraryId);
  if (IncludePropertyDetails) {
    key(out, first, "includePropertyDetails");
    out += "true";
  }
  if (!Operations.empty()) {
    key(out, first, "operations");
    appendJson(out, Operations);
  }
  if (!Variables.empty()) {
    key(out, first, "variables");
    appendJson(out, Variables);
  }
  text(out, first, "format", Format);
  if (MaxEdge != 0) {
    key(out, first, "maxEdge");
    out += std::to_string(MaxEdge);
  }
  text(out, first, "outputFormat", OutputFormat);
  out.push_back('}');
  return out;
}

// Fills m in place without resetting it, so fields read before an error stay set:
// {"code":"a","type":5} returns "wrong type for field type" with m.Code already "a". Pass a fresh
// record and drop it on failure.
std::optional<std::string> McpReqMessage::decode(std::string_view body, McpReqMessage& m) {
  json::value root;
  std::string err;
  if (!parseJson(body, root, err)) return err;
  if (root.is_null()) return {};  // null reads as a record without fields
  if (!root.is_object()) return std::string("body is not a JSON object");
  // Keys that differ only in case, such as "code" and "Code", are separate members here, so both
  // are read and the later string overwrites the earlier.
  for (auto& kv : root.get_object()) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    Err e;
    if (ieq(k, "code")) e = readText(v, k, m.Code);
    else if (ieq(k, "type")) e = readText(v, k, m.Type);
    else if (ieq(k, "message")) e = readText(v, k, m.Message);
    else if (ieq(k, "placeholderNodeId")) e = readText(v, k, m.PlaceholderNodeId);
    else if (ieq(k, "generatingTaskId")) e = readText(v, k, m.GeneratingTaskId);
    else if (ieq(k, "options")) {
      if (v.is_object()) {
        json::value o = v;
        numbersToDouble(o);
        // Merges member by member, so a second spelling of the key adds to Options instead of
        // replacing it.
        for (auto& p : o.get_object()) m.Options[p.key()] = p.value();
      } else if (!v.is_null()) {
        e = wrongType(k);
      }
    } else if (ieq(k, "width")) e = readAny(v, m.Width);
    else if (ieq(k, "height")) e = readAny(v, m.Height);
    else if (ieq(k, "name")) e = readAny(v, m.Name);
    else if (ieq(k, "timeoutMs")) e = readAny(v, m.TimeoutMs);
    else if (ieq(k, "targetNodeId")) e = readText(v, k, m.TargetNodeId);
    else if (ieq(k, "targetNodeIds")) {
      if (v.is_array()) {
        std::vector<std::string> ids;
        for (auto& x : v.get_array()) {
          if (x.is_null()) ids.emplace_back();
          else if (x.is_string()) ids.emplace_back(x.get_string());
          else { e = wrongType(k); break; }
        }
        // The break above leaves only the inner loop; the list is taken over only when all its
        // elements passed.
        if (!e) m.TargetNodeIds = std::move(ids);
      } else if (v.is_null()) {
        m.TargetNodeIds.clear();
      } else {
        e = wrongType(k);
      }
    } else if (ieq(k, "documentId")) e = readText(v, k, m.DocumentId);
    else if (ieq(k, "documentPageId")) e = readText(v, k, m.DocumentPageId);
    else if (ieq(k, "teamLibraryId")) e = readText(v, k, m.TeamLibraryId);
    else if (ieq(k, "includePropertyDetails")) {
      if (v.is_bool()) m.IncludePropertyDetails = v.get_bool();
      else if (!v.is_null()) e = wrongType(k);
    } else if (ieq(k, "operations") || ieq(k, "variables")) {
      json::array& dst = ieq(k, "operations") ? m.Operations : m.Variables;
      if (v.is_array()) {
        json::value a = v;
        numbersToDouble(a);
        dst = std::move(a.get_array());
      } else if (v.is_null()) {
        dst.clear();
      } else {
        e = wrongType(k);
      }
    } else if (ieq(k, "format")) e = readText(v, k, m.Format);
    else if (ieq(k, "maxEdge")) {
      // An integer literal only: 1.5, 1e2 and out-of-range values are refused.
      if (v.is_int64()) m.MaxEdge = v.get_int64();
      else if (!v.is_null()) e = wrongType(k);
    } else if (ieq(k, "outputFormat")) e = readText(v, k, m.OutputFormat);
    if (e) return e;
  }
  return {};
}

}  // namespace mcpbridge
