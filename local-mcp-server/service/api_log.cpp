/*
 * Writes one line to stderr: local time, the file name cut after its last slash, the line number
 * and the message.
 */
#include "service/api_log.hpp"

#include <cstdio>
#include <ctime>
#include <cstring>

namespace mcpbridge {

void apiLog(const char* file, int line, const std::string& msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  const char* base = std::strrchr(file, '/');
  std::fprintf(stderr, "%s %s:%d: %s\n", ts, base ? base + 1 : file, line, msg.c_str());
}

}  // namespace mcpbridge
