#pragma once
// The service commands: start (foreground or background), stop and status.
#include <optional>
#include <string>

namespace mcpbridge {

// The command line, for the background copy that re-runs the program.
void setProgramArgs(int argc, char** argv);

// Each returns the outcome text to print, or nullopt when there is nothing to print.
struct Service {
  std::optional<std::string> Start();
  std::optional<std::string> Stop();
  std::optional<std::string> Status();
};

}  // namespace mcpbridge
