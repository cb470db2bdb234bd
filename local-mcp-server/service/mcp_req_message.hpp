#pragma once
// The request record the design page receives as the data of a "canvasOp" message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json_util.hpp"

namespace mcpbridge {

struct McpReqMessage {
  std::string Code;
  std::string Type;
  std::string Message;
  std::string PlaceholderNodeId;
  std::string GeneratingTaskId;
  json::object Options;
  // Any JSON value; nullopt (or null) is left out.
  std::optional<json::value> Width;
  std::optional<json::value> Height;
  std::optional<json::value> Name;
  std::optional<json::value> TimeoutMs;
  std::string TargetNodeId;
  std::vector<std::string> TargetNodeIds;
  std::string DocumentId;
  std::string DocumentPageId;
  std::string TeamLibraryId;
  bool IncludePropertyDetails = false;
  json::array Operations;
  json::array Variables;
  std::string Format;
  int64_t MaxEdge = 0;
  std::string OutputFormat;

  // Compact JSON, keys in field order, empty fields left out ("code" always written).
  std::string toJson() const;

  // Reads a request body: keys match without regard to case, unknown keys are
  // ignored, a value of the wrong type fails the whole body. Returns the reason on failure.
  static std::optional<std::string> decode(std::string_view body, McpReqMessage& out);
};

}  // namespace mcpbridge
