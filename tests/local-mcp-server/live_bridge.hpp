#pragma once
// The service's API and MCP listeners in front of the real page registry, on loopback
// ports, run on the service's own context in a thread of their own, logging to a file.
// One at a time per process: they share the service's context and registry.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace pagedouble {
class PageDouble;
}

namespace mcpbridge::test {

class LiveBridge {
 public:
  // HOME and the log file go to a fresh folder named after `name`.
  explicit LiveBridge(const std::string& name);
  ~LiveBridge();
  LiveBridge(const LiveBridge&) = delete;
  LiveBridge& operator=(const LiveBridge&) = delete;

  unsigned short apiPort() const { return apiPort_; }
  unsigned short mcpPort() const { return mcpPort_; }
  // The log file as written so far.
  std::string log() const;
  // Waits until the registry has an online page for docid.
  bool waitOnline(const std::string& docid) const;
  // Connects page to the API port as docid and waits until the registry holds it online.
  // Pages of one token take over from each other.
  bool connectPage(pagedouble::PageDouble& page, const std::string& docid, const std::string& token = "tok") const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::filesystem::path dir_;
  std::thread thread_;
  unsigned short apiPort_ = 0, mcpPort_ = 0;
};

}  // namespace mcpbridge::test
