// Uploads whose clients stall in the font part: what they hold of the service
// (memory, descriptors) follows what they sent, is bounded across all their
// connections, goes when they are reset, and leaves room for other clients.
#include "tests/src/service.hpp"
#include "tests/support/h2_uploads.hpp"
#include "tests/support/raw_h2.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>

namespace fontdock::e2e {
namespace {

using namespace std::chrono_literals;
using fontdock::testing::H2Uploads;
using fontdock::testing::RawH2;

constexpr std::string_view kSuccess = R"({"code":0,"status":"success","message":""})";
constexpr std::string_view kFormEnd = "\r\n--b--\r\n";

// An upload form's parts up to the font part's bytes.
const std::string kFormHead = "--b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk\r\n"
                              "--b\r\nContent-Disposition: form-data; name=\"font\"; filename=\"a.ttf\"\r\n\r\n";

// An upload request announcing `size` font bytes, up to the font part's header.
std::string upload_head(std::size_t size) {
  return "POST /upload-font HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
         std::to_string(kFormHead.size() + size + kFormEnd.size()) + "\r\n\r\n" + kFormHead;
}

// A plain connection that sends as much as the service takes within a moment.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval send_wait{2, 0}, answer_wait{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait);
    sockaddr_in addr = fontdock::testing::loopback(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool send(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_;
  }
  // Sends the bytes and closes at once, giving up on the answer: the last
  // bytes and the end of the connection arrive together.
  void send_and_leave(std::string_view bytes) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(bytes);
    ::close(std::exchange(fd_, -1));
  }
  // What the service sends until it closes the connection.
  std::string answer() {
    std::string got;
    char buf[16 * 1024];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// An upload of `font` by curl on `road` (its options and URL), cut off after
// `seconds`: the answer, and the seconds it took.
std::pair<std::string, double> curl_upload(const fs::path& font, const std::string& road, int seconds) {
  auto r = sh("curl -s --max-time " + std::to_string(seconds) + " -w '\\n%{time_total}' -F " +
              quote("font=@" + font.string()) + " -F key=k " + road);
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {r.out, 0};
  return {r.out.substr(0, nl), std::atof(r.out.c_str() + nl + 1)};
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

TEST(SlowUploads, StalledUploadsHoldAboutWhatTheirClientsSent) {
  Service s;
  s.start();
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);

  // 300 uploads stop right after their font part's header.
  constexpr int kUploads = 300;
  constexpr std::size_t kFont = 100000;
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Client>(s.http_port));
    ASSERT_TRUE(uploads.back()->send(upload_head(kFont)));
  }
  ASSERT_TRUE(within(30s, [&] { return count_of(s.log(), "url: /upload-font") == kUploads; }));
  std::this_thread::sleep_for(1s);
  const long growth_kib = proc_kib(s.pid(), "VmRSS") - idle_kib;
  std::cout << "[ figures  ] " << kUploads << " stalled uploads: resident memory " << idle_kib / 1024 << " MiB idle, +"
            << growth_kib / 1024 << " MiB\n";
  // Loose: two zero-filled buffers of 1 MiB each made it some 700 MiB.
  EXPECT_LT(growth_kib, 40 * 1024);

  // Uploads go on where they stopped.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(uploads[i]->send(std::string(kFont, 'x') + std::string(kFormEnd)));
    EXPECT_NE(uploads[i]->answer().find(kSuccess), std::string::npos);
  }
}

TEST(SlowUploads, FreshRequestsAreAnsweredWhileSlowUploadsHoldOn) {
  Service s;
  // The service may open 256 descriptors; 150 uploads that each sent part of
  // their font used to take them all, with a socket and a file each.
  constexpr rlim_t kOpenMax = 256;
  s.start_with_open_files(kOpenMax);

  constexpr int kUploads = 150;
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Client>(s.http_port));
    uploads.back()->send(upload_head(8 << 20) + std::string(256 * 1024, 'x'));
  }
  within(30s, [&] { return count_of(s.log(), "url: /upload-font") == kUploads; });
  std::this_thread::sleep_for(2s);
  const std::size_t open = open_descriptors(s.pid());
  std::cout << "[ figures  ] " << kUploads << " slow uploads: " << open << " of " << kOpenMax
            << " descriptors open\n";
  EXPECT_LE(open, kOpenMax - 32) << "no reserve left for fresh requests";

  for (const auto& options : {s.http("/current-version"), "--http2-prior-knowledge " + s.http("/current-version"),
                               "-k " + s.https("/current-version"), s.http("/local-fonts")})
    EXPECT_EQ(s.code("--max-time 10 " + options), "200") << options;

  // Idle connections beyond what is left: the listener stops accepting, says
  // so, and goes on once they have gone.
  const std::string where = "127.0.0.1:" + std::to_string(s.http_port);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<Client>(s.http_port));
  EXPECT_TRUE(within(20s, [&] {
    return s.log().find("WARN vellox_service_core::server::http: [accept] Stopped accepting connections on " + where +
                        ": Too many open files (os error 24); trying again every second\n") != std::string::npos;
  }));
  idle.clear();
  EXPECT_TRUE(within(20s, [&] {
    return s.log().find("INFO vellox_service_core::server::http: [accept] Accepting connections on " + where +
                        " again after ") != std::string::npos;
  }));
  EXPECT_EQ(s.code("--max-time 10 " + s.http("/current-version")), "200");
}

TEST(SlowUploads, AnUploadWhoseBodyStopsArrivingIsNamedInAWarning) {
  Service s;
  s.start();
  const auto font = s.root() / "big.ttf";
  write_file(font, std::string(4 << 20, 'f'));
  struct Case {
    std::string road, reason;
  };
  // The client gives up a second into a slow upload.
  const std::vector<Case> cases = {
      {"--http1.1 " + s.http(), "connection closed before message completed"},
      {"-k --http1.1 " + s.https(), "connection closed before message completed"},
      {"--http2-prior-knowledge " + s.http(), "stream closed before the body was complete"},
      {"-k --http2 " + s.https(), "stream closed before the body was complete"},
  };
  const std::string warning =
      "WARN vellox_service_core::server::controller::upload_fonts: [upload_fonts] Upload failed, its body stopped "
      "arriving: ";
  for (const auto& c : cases) {
    const int before = count_of(s.log(), warning);
    sh("curl -s --limit-rate 500k --max-time 1 -F " + quote("font=@" + font.string()) + " -F key=k " + c.road +
       "/upload-font");
    EXPECT_TRUE(within(10s, [&] { return count_of(s.log(), warning) == before + 1; })) << c.road << "\n" << s.log();
    EXPECT_NE(s.log().find(warning + c.reason + "\n"), std::string::npos) << c.road;
  }
}

const std::string kBodyStopped =
    "WARN vellox_service_core::server::controller::upload_fonts: [upload_fonts] Upload failed, its body stopped "
    "arriving: stream closed before the body was complete\n";

TEST(SlowUploads, UploadsResetWhileTheyWaitForAPlaceLeaveNothingBehind) {
  Service s;
  // 8 upload places at an open-file limit of 64.
  s.start_with_open_files(64);
  // Two connections of uploads that hold every place: each sent a whole font
  // and stopped in the part after it.
  H2Uploads holders(s.http_port, {"--connections", "2", "--streams", "8", "--font", "1200000", "--after-font"});
  ASSERT_TRUE(holders.wait_for("sent", 1));
  const long before_kib = proc_kib(s.pid(), "VmRSS");

  // 50 uploads, ten at a time, each reading a large part before the font, so
  // that its window grows, then waiting for a place, its window filled, when
  // its client resets it.
  H2Uploads resets(s.http_port, {"--rounds", "5", "--streams", "10", "--lead", "1572864", "--reset"});
  ASSERT_TRUE(resets.wait_for("reset", 5, 120s));
  // Their handlers end rather than wait on for a place.
  EXPECT_TRUE(within(20s, [&] { return count_of(s.log(), kBodyStopped) == 50; })) << count_of(s.log(), kBodyStopped);
  // What they held goes back to the system within a moment. Each used to
  // keep its window's worth of body and its buffers: some 20 MiB in all.
  long growth_kib = 0;
  EXPECT_TRUE(within(10s, [&] {
    growth_kib = proc_kib(s.pid(), "VmRSS") - before_kib;
    return growth_kib < 8 * 1024;
  })) << growth_kib / 1024 << " MiB more";
  std::cout << "[ figures  ] 50 uploads reset while waiting for a place: resident memory +" << growth_kib / 1024
            << " MiB\n";
}

TEST(SlowUploads, OneConnectionsStalledUploadsLeaveRoomForOtherClients) {
  Service s;
  // 32 upload places at an open-file limit of 256.
  s.start_with_open_files(256);
  // One connection of 100 uploads that stop 1.5 MiB into a 2 MiB font.
  H2Uploads stalled(s.http_port, {"--streams", "100"});
  ASSERT_TRUE(stalled.wait_for("sent", 1));

  struct Case {
    std::string road;
    std::size_t size;
  };
  // A small font fits in memory; a large one needs a place of its own.
  const std::vector<Case> cases = {
      {"--http2-prior-knowledge " + s.http(), 47 * 1000},
      {"-k --http2 " + s.https(), 3500 * 1000},
      {"--http1.1 " + s.http(), 47 * 1000},
      {"--http2-prior-knowledge " + s.http(), 3500 * 1000},
  };
  for (const auto& c : cases) {
    const auto font = s.root() / ("font-" + std::to_string(c.size));
    write_file(font, std::string(c.size, 'f'));
    // The guard: such an upload used to wait a minute or more, behind the
    // stalled ones, for a place.
    auto r = sh("curl -s --max-time 20 -F " + quote("font=@" + font.string()) + " -F key=k " + c.road + "/upload-font");
    EXPECT_EQ(r.out, kSuccess) << c.road << ", " << c.size << " bytes";
  }
}

TEST(SlowUploads, ThirtyConnectionsOfStalledUploadsStayWithinABoundTogether) {
  Service s;
  s.start();
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  // 30 connections of 100 uploads that stop 1.5 MiB into a 2 MiB font, or
  // earlier, where the service grants them no more.
  H2Uploads stalled(s.http_port, {"--connections", "30", "--streams", "100"});
  ASSERT_TRUE(stalled.wait_for("sent", 1, 300s));
  ASSERT_TRUE(within(60s, [&] { return count_of(s.log(), "url: " + s.http("/upload-font")) == 3000; }));
  // Stalled, they hold their streams and handlers and at most the room of
  // the upload buffers: the bodies that came while they sent (64 MiB at
  // most) went as they were read, and the allocator gives that memory back
  // once the service has been quiet for a second. Each connection used to
  // hold some 10 MiB of its own.
  long growth_kib = 0;
  EXPECT_TRUE(within(20s, [&] {
    growth_kib = proc_kib(s.pid(), "VmRSS") - idle_kib;
    return growth_kib < 128 * 1024;
  })) << growth_kib / 1024 << " MiB more";
  std::cout << "[ figures  ] 30 connections of 100 stalled uploads: resident memory " << idle_kib / 1024
            << " MiB idle, +" << growth_kib / 1024 << " MiB\n";
  EXPECT_EQ(s.code("--max-time 10 --http2-prior-knowledge " + s.http("/current-version")), "200");
  stalled.end();
  EXPECT_EQ(stalled.last_number("flow-control errors"), 0);
}

// Stalled uploads that sent their first 64 KiB: enough to fill their buffers
// and take what they are let take of the service.
const std::vector<std::string> kStalled = {"--streams", "100", "--send", "65536"};

std::vector<std::string> stalled_on(int connections, std::vector<std::string> more = {}) {
  std::vector<std::string> options = {"--connections", std::to_string(connections)};
  options.insert(options.end(), kStalled.begin(), kStalled.end());
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

TEST(SlowUploads, AnotherClientsUploadGoesOnBesideManyStalledOrTricklingConnections) {
  for (const rlim_t limit : {256, 1024}) {
    Service s;
    s.start_with_open_files(limit);
    struct Probe {
      std::size_t size;
      int seconds;  // its deadline
    };
    // A small font fits in memory; a large one goes to disk as it arrives.
    const std::vector<Probe> probes = {{47 * 1000, 5}, {3500 * 1000, 15}};
    auto font = [&](const Probe& p) { return s.root() / ("font-" + std::to_string(p.size)); };
    for (const auto& p : probes) write_file(font(p), std::string(p.size, 'f'));
    const std::vector<std::string> roads = {"--http1.1 " + s.http("/upload-font"),
                                            "--http2-prior-knowledge " + s.http("/upload-font"),
                                            "-k --http2 " + s.https("/upload-font")};
    auto upload_beside = [&](const std::string& beside) {
      double slowest = 0;
      for (const auto& road : roads)
        for (const auto& p : probes) {
          // The guard: such an upload used to wait until the others left, a
          // minute or more, or for ever beside trickling ones.
          const auto [answer, seconds] = curl_upload(font(p), road, p.seconds);
          EXPECT_EQ(answer, kSuccess) << p.size << " bytes, " << road << ", beside " << beside << ", " << limit
                                      << " descriptors";
          slowest = std::max(slowest, seconds);
        }
      std::cout << "[ figures  ] " << limit << " descriptors, beside " << beside << ": the slowest upload took "
                << slowest << " s\n" << std::flush;
    };
    // Two connections trickle all along: a byte on each stream every 10 s.
    H2Uploads trickling(s.http_port, stalled_on(2, {"--trickle", "10"}));
    ASSERT_TRUE(trickling.wait_for("sent", 1));
    std::vector<std::unique_ptr<H2Uploads>> stalled;
    int connections = 0;
    for (const int wanted : {2, 10, 50}) {
      stalled.push_back(std::make_unique<H2Uploads>(s.http_port, stalled_on(wanted - connections)));
      ASSERT_TRUE(stalled.back()->wait_for("sent", 1, 120s));
      connections = wanted;
      upload_beside(std::to_string(connections) + " connections of 100 stalled uploads and 2 trickling");
    }
    stalled.clear();
    ASSERT_TRUE(trickling.wait_for("trickled", 1));
    upload_beside("2 connections of 100 trickling uploads");
    // Two connections of as many uploads as the places a connection may hold,
    // which wrote 1.5 MiB each and now trickle a byte every 0.2 s: they used
    // to keep their places, as their bytes kept coming.
    H2Uploads writers(s.http_port,
                      {"--connections", "2", "--streams", std::to_string(limit / 16), "--trickle", "0.2"});
    ASSERT_TRUE(writers.wait_for("trickled", 1, 60s));
    upload_beside("2 connections of uploads that wrote, now trickling every 0.2 s");
  }
}

TEST(SlowUploads, AnotherClientsUploadGoesOnBesideManySlowHttp11Ones) {
  struct Case {
    rlim_t limit;
    int slow;  // more than the upload places at that limit
  };
  for (const auto& c : {Case{256, 40}, Case{1024, 140}}) {
    Service s;
    s.start_with_open_files(c.limit);
    const auto slow = s.root() / "slow.ttf", small = s.root() / "small.ttf", answers = s.root() / "answers";
    write_file(slow, std::string(500 * 1000, 's'));
    write_file(small, std::string(47 * 1000, 'f'));
    fs::create_directories(answers);
    // Each sends at 50 KB/s, for some 10 s.
    sh("(for i in $(seq " + std::to_string(c.slow) + "); do curl -s --http1.1 --limit-rate 50k --max-time 60 -o " +
       quote(answers.string()) + "/$i -F " + quote("font=@" + slow.string()) + " -F key=slow-$i " +
       s.http("/upload-font") + " & done; wait; touch " + quote((s.root() / "all-ended").string()) +
       ") >/dev/null 2>&1 &");
    ASSERT_TRUE(within(30s, [&] { return count_of(s.log(), "url: /upload-font") == c.slow; }));
    // By now they have filled the buffers' room.
    std::this_thread::sleep_for(3s);
    // The guard: it used to wait for the slow ones to end.
    const auto [answer, seconds] = curl_upload(small, "--http1.1 " + s.http("/upload-font"), 5);
    EXPECT_EQ(answer, kSuccess) << c.limit << " descriptors";
    std::cout << "[ figures  ] beside " << c.slow << " slow uploads at " << c.limit << " descriptors: " << seconds
              << " s\n" << std::flush;
    ASSERT_TRUE(within(60s, [&] { return fs::exists(s.root() / "all-ended"); }));
    int saved = 0;
    for (int i = 1; i <= c.slow; ++i) saved += read_file(answers / std::to_string(i)) == kSuccess;
    EXPECT_EQ(saved, c.slow) << c.limit << " descriptors";
  }
}

TEST(SlowUploads, AnUploadWhoseClientGaveUpIsNotSaved) {
  Service s;
  s.start_with_open_files(256);
  // Others hold what they may: they used to hold every upload place.
  H2Uploads holders(s.http_port, stalled_on(2));
  ASSERT_TRUE(holders.wait_for("sent", 1));
  const std::string gone =
      "WARN vellox_service_core::server::controller::upload_fonts: [upload_fonts] Upload not saved: its client went "
      "away before the answer\n";
  constexpr std::size_t kFont = 47 * 1000;
  struct Case {
    std::string road;
    std::function<void()> give_up;  // sends a whole upload and leaves before the answer
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1, its connection closed",
       [&] { Client(s.http_port).send_and_leave(upload_head(kFont) + std::string(kFont, 'x') + std::string(kFormEnd)); }},
      {"HTTP/2, its stream reset",
       [&] {
         H2Uploads client(s.http_port, {"--font", std::to_string(kFont), "--send", std::to_string(kFont), "--give-up"});
         client.wait_for("sent", 1);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].give_up();
    EXPECT_TRUE(within(10s, [&] { return count_of(s.log(), gone) == int(i) + 1; })) << cases[i].road;
  }
  // Once the others have gone, nothing is left of them either: those given up
  // used to be saved as soon as a place came free.
  holders.end();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sh("curl -s " + s.http("/cache-fonts")).out, "[]");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.root() / "cacheFonts", ec))
    EXPECT_EQ(e.path().filename(), "cacheFontItems2.json") << "left in the cache folder";
  EXPECT_EQ(count_of(s.log(), gone), int(cases.size())) << "one line each";
}

TEST(SlowUploads, ConnectionsThatNeverAcknowledgeTheSettingsStayWithinABound) {
  Service s;
  s.start();
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  // 30 connections of 100 uploads send what a client may before it
  // acknowledges the service's settings, which they never do: the protocol's
  // default window on each stream, as far as the connection's window goes.
  constexpr std::uint32_t kStreams = 100, kDefaultWindow = 65535, kFrame = 16384;
  std::vector<std::unique_ptr<RawH2>> conns;
  for (int i = 0; i < 30; ++i) {
    auto& c = *conns.emplace_back(std::make_unique<RawH2>(s.http_port));
    std::string heads;
    for (std::uint32_t n = 0; n < kStreams; ++n)
      heads += RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2 * n + 1, c.head(true, "/upload-font"));
    ASSERT_TRUE(c.send(heads));
  }
  std::this_thread::sleep_for(300ms);  // the service's first frames arrive meanwhile
  std::size_t sent = 0;
  for (auto& c : conns) {
    ASSERT_TRUE(c->wait([&] { return c->received[NGHTTP2_SETTINGS] > 0; }));
    std::uint64_t credit = kDefaultWindow + c->connection_window_added;
    std::string data;
    for (std::uint32_t n = 0; n < kStreams && credit > 0; ++n) {
      std::string body = kFormHead + std::string(kDefaultWindow, 'x');
      body.resize(std::min<std::uint64_t>(kDefaultWindow, credit));
      credit -= body.size();
      sent += body.size();
      for (std::size_t at = 0; at < body.size(); at += kFrame)
        data += RawH2::frame(NGHTTP2_DATA, 0, 2 * n + 1, std::string_view(body).substr(at, kFrame));
    }
    ASSERT_TRUE(c->send(data));
  }
  std::this_thread::sleep_for(2s);
  const long growth_kib = proc_kib(s.pid(), "VmRSS") - idle_kib;
  std::cout << "[ figures  ] 30 connections that never acknowledge the settings sent " << sent / 1024
            << " KiB: resident memory " << idle_kib / 1024 << " MiB idle, +" << growth_kib / 1024 << " MiB\n";
  // The connection window used to open to some 16 MiB at once: +224 MiB.
  EXPECT_LT(growth_kib, 128 * 1024);
  EXPECT_EQ(s.code("--max-time 10 --http2-prior-knowledge " + s.http("/current-version")), "200");
}

TEST(SlowUploads, HeaderBlocksOfStalledStreamsStayWithinABound) {
  Service s;
  s.start();
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  // 20 connections of 100 uploads whose heads carry 15 fields of 4,000 bytes
  // each, the same field named over and over in HPACK (a few bytes on the
  // wire), and whose bodies never come.
  constexpr int kConnections = 20, kStreams = 100, kPadding = 15;
  const std::string value(4000, 'v');
  const std::string indexed = std::string("\x40\x05x-pad\x7f") + "\xa1\x1e" + value;  // 4000 = 127 + 3873
  std::vector<std::unique_ptr<RawH2>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto& c = *conns.emplace_back(std::make_unique<RawH2>(s.http_port));
    std::string heads;
    for (std::uint32_t n = 0; n < kStreams; ++n) {
      std::string block = c.head(true, "/upload-font") + (n == 0 ? indexed : "\xbe");
      for (int k = 1; k < kPadding; ++k) block += "\xbe";  // the field in the dynamic table
      heads += RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2 * n + 1, block);
    }
    ASSERT_TRUE(c.send(heads));
  }
  // Each stream is either taken, its upload waiting for its body, or refused.
  int refused = 0;
  auto all_seen = [&] {
    refused = 0;
    for (auto& c : conns) {
      int turns = 0;
      c->wait([&] { return turns++ > 0; });  // reads what has come
      for (const auto& [id, stream] : c->streams) refused += stream.reset == NGHTTP2_REFUSED_STREAM;
    }
    return count_of(s.log(), "url: " + s.http("/upload-font")) + refused == kConnections * kStreams;
  };
  ASSERT_TRUE(within(60s, all_seen)) << refused << " refused";
  const long growth_kib = proc_kib(s.pid(), "VmRSS") - idle_kib;
  std::cout << "[ figures  ] " << kConnections * kStreams << " streams with 60 KB heads: " << refused
            << " refused, resident memory " << idle_kib / 1024 << " MiB idle, +" << growth_kib / 1024 << " MiB\n";
  // The header blocks that streams hold: 64 KiB of each connection's own and
  // 16 MiB that all share. They used to hold all of them: some 130 MiB.
  EXPECT_GT(refused, 0);
  EXPECT_LT(growth_kib, 64 * 1024);
  EXPECT_EQ(s.code("--max-time 10 --http2-prior-knowledge " + s.http("/current-version")), "200");
}

}  // namespace
}  // namespace fontdock::e2e
