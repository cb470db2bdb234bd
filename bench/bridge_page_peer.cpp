// A design page for benchmarks: connects to the bridge, goes online and answers every
// request at once with a fixed answer. Runs until SIGINT/SIGTERM.
//   bridge_page_peer <http port> [docid]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "page_double.hpp"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <http port> [docid]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  pagedouble::PageDouble page;
  pagedouble::ConnectOptions o;
  o.port = static_cast<unsigned short>(std::atoi(argv[1]));
  o.token = "bench";
  o.docid = argc > 2 ? argv[2] : "bench-doc";
  if (page.connect(o) != 101 || !page.online()) {
    std::fprintf(stderr, "bridge_page_peer: cannot connect to port %s\n", argv[1]);
    return 1;
  }
  page.setScript([](const pagedouble::Frame& f) {
    return std::vector<pagedouble::Reply>{{f.id, R"({"success":true,"nodeId":"1:2"})", {}}};
  });
  std::printf("ready\n");
  std::fflush(stdout);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
