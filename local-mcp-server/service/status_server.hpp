#pragma once
// The heartbeat file: the status text, byte-complemented, rewritten every 3 s, read by
// `status` and `stop` in other processes.
#include <optional>
#include <string>
#include <string_view>

namespace mcpbridge {

std::string EncryptDecrypt(std::string_view bytes);
std::string_view trimZeroBytes(std::string_view bytes);

// The status text of this process ("time", "startTime", ports, pid, counts, tokens, version).
std::string getStatus();

// Creates the heartbeat file and starts its writer. Empty text or the error.
std::string startStatusServer();
void waitForStatusShutdown();

// The decoded heartbeat of the running service, or the failure text as error.
struct StatusRead {
  std::optional<std::string> text;
  std::string error;
};
StatusRead getServiceStatus();

// Decimal pid from the pid file, or the failure text.
struct PidRead {
  long pid = 0;
  std::string error;
};
PidRead getDaemonPid();

// A live service: its pid names a running process (not a zombie, not this process) and
// its heartbeat is a JSON object whose "time" is at most 10 s old.
bool checkDaemonExist();
// Used by checkDaemonExist; exposed for its rules on the heartbeat's age.
bool heartbeatIsFresh(std::string_view statusText);

// `stop` leaves "stopped by mcpbridge stop, pid <pid>" at the end of the heartbeat file,
// past the zero byte that ends the status text, so that whoever ran the killed service can
// tell the stop from another death. Readers of the status never see it; a live service's
// next heartbeat clears it, and a new start empties the file.
void markStopped(long pid);

}  // namespace mcpbridge
