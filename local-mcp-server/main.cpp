// mcpbridge: bridge between AI agents and the design page.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "global/config.hpp"
#include "service/service.hpp"

namespace {

using namespace mcpbridge;

std::string mkdirAll(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash, so "/a/b" creates "/a" and then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fmt::format("mkdir {}: {}", cur, std::strerror(errno));
  }
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // directory. An empty path fails here too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fmt::format("mkdir {}: not a directory", path);
  return {};
}

// Returns the text main prints, or nothing when the command has printed its own output. Unknown
// words fall through to the usage line.
std::optional<std::string> run() {
  std::string cmd = Cfg.Cmd;
  for (auto& ch : cmd) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Service s;
  if (cmd == "start" || cmd == "daemon" || cmd == "subdaemon") return s.Start();
  if (cmd == "stop") return s.Stop();
  if (cmd == "status") return s.Status();
  if (cmd == "version") std::printf("%s\n", Version.c_str());
  else if (cmd == "magic") std::printf("%s\n", MagicText().c_str());
  else std::printf("%s\n", Usage.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede ParseConfig: it resets Cfg, which would discard parsed flags.
  InitGlobals();
  setProgramArgs(argc, argv);
  if (int code = ParseConfig(argc, argv); code >= 0) return code;
  std::string err = mkdirAll(AppDir);
  // Runs after parsing because it reads the command and log path from Cfg.
  if (err.empty()) err = InitLog();
  if (!err.empty()) {
    std::printf("init failed: %s", err.c_str());
    return 0;
  }
  if (auto out = run()) std::printf("%s\n", out->c_str());
  return 0;
}
