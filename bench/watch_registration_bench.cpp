// The folder watcher's registrations of a start, timed: the font folders of a
// Mac tree under their tags, then the data root, into a new watcher; wall and
// CPU time (all threads of the process) of the two calls. bench/watch_registration.sh
// builds this against two revisions and runs them in turn.
//   watch_registration_bench <mac-root> <data-root>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/context/watcher_directories.hpp"
#include "server/utils/get_font_dirs.hpp"

namespace {

double cpu_ms() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <mac-root> <data-root>\n", argv[0]);
    return 2;
  }
  std::string root = argv[2];
  ::setenv("FONTDOCK_MAC_ROOT", argv[1], 1);
  ::setenv("ROOT_PATH", root.c_str(), 1);
  // The home folder is found from the working directory, as for the service.
  if (::chdir((root + "/bin").c_str()) != 0) {
    std::perror("chdir");
    return 1;
  }
  boost::asio::io_context io;
  fontdock::context::WatcherDirectories watcher(io.get_executor());
  auto groups = fontdock::utils::get_font_directories({});

  double cpu0 = cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  watcher.register_directories(groups);
  watcher.register_directories({{"program", {root}}});
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = cpu_ms();
  std::printf("%.2f %.2f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu1 - cpu0);
}
