#pragma once
// Routing and waiting that every caller performs around the page registry:
// latest-page fallback, encoding, forwarding and the bounded wait for the answer.
#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "service/mcp_req_message.hpp"

namespace mcpbridge {

namespace asio = boost::asio;

// What the callers need of the page registry.
struct PageLink {
  struct Page {
    std::string Id;
    std::string DocId;
  };
  // The online page that connected last, if any.
  std::function<std::optional<Page>()> latestOnline;
  // An answer, the no-online-page failure text, or nullopt: the page left before answering.
  using AnswerCallback = std::function<void(std::optional<std::string>)>;
  // Sends text to the online page of docid; cb is called at most once.
  std::function<void(const std::string& docid, std::string text, AnswerCallback cb)> forward;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(120);
};

// The link to the process registry, waiting ForwardReqTimeoutSec for each answer.
PageLink registryPageLink();

// Fills the fallback document id into rec when it has none, forwards it and waits.
// nullopt: no answer within link.timeout, or the page left without answering. Once sent,
// rec's code, options, operations and variables are emptied; its other fields stay.
asio::awaitable<std::optional<std::string>> forwardAndWait(const PageLink& link, McpReqMessage& rec);

// The document id a caller routes by: rec's own, or the latest online page's (written into rec).
std::string routeDocumentId(const PageLink& link, McpReqMessage& rec);

}  // namespace mcpbridge
