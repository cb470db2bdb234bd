#pragma once
// GET .../getComponentInfo: a team library's components fetched from the page in
// batches of at most 200, one batch or all of them merged.
#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/forward.hpp"
#include "service/json_util.hpp"

namespace mcpbridge {

struct QueryParams;

struct componentPagination {
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t total = 0;
  bool hasMore = false;
};

// Component data, or the failure message for the reply.
using ComponentResult = std::variant<json::object, std::string>;

asio::awaitable<std::string> componentInfoHandler(const PageLink& link, QueryParams q);
asio::awaitable<ComponentResult> requestComponentInfoBatch(const PageLink& link, const std::string& documentId,
                                                           const std::string& libraryId, json::object options);
ComponentResult componentInfoDataFromResponse(std::string_view answer);
std::optional<componentPagination> normalizeComponentPagination(const json::object& data);
json::object withSingleComponentBatchInfo(const json::object& data, int64_t offset, int64_t batchSize);
json::object mergeComponentInfoBatches(const std::vector<json::object>& pages, int64_t batchSize);
std::string componentInfoSuccessBody(json::object data);
bool parseComponentBool(std::string_view text, bool dflt);
int64_t parseComponentBatchSize(std::string_view text);

}  // namespace mcpbridge
