// HTTP/2 on both servers with real clients (curl, h2load, a headless
// chromium page), a small nghttp2 client that holds, resets and abandons
// streams where curl cannot, and raw frames for the floods no library client
// sends.
#include "tests/src/headless_chromium.hpp"
#include "tests/src/service.hpp"
#include "tests/server/utils/test_env.hpp"
#include "tests/support/h2_uploads.hpp"
#include "tests/support/raw_h2.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>

namespace fontdock::e2e {
namespace {

using fontdock::testing::connect_loopback;
using fontdock::testing::RawH2;

// One HTTP/2 connection with prior knowledge. Request bodies are sent up to
// the number of bytes the test allows, so a stream can be held mid-body.
class H2Client {
 public:
  struct Stream {
    std::string out;        // the request body
    std::size_t sent = 0;
    std::size_t allowed = 0;
    int status = 0;
    std::string body;       // the answer body
    bool closed = false;
    std::uint32_t error = 0;  // RST_STREAM code, when reset
  };

  explicit H2Client(std::uint16_t port) : authority_("127.0.0.1:" + std::to_string(port)) {
    connected_ = connect_loopback(port, fd_);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  // Opens a stream; of `body`, only the first `send` bytes go out until release().
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string body = {}, std::size_t send = std::string::npos) {
    auto s = std::make_unique<Stream>();
    s->out = std::move(body);
    s->allowed = std::min(send, s->out.size());
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":authority", authority_}, {":path", path}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all)
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = read_body;
    bool has_body = method == "POST" || !s->out.empty();
    auto id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), has_body ? &provider : nullptr, nullptr);
    streams_[id] = std::move(s);
    return id;
  }

  void release(std::int32_t id) {
    auto& s = *streams_.at(id);
    s.allowed = s.out.size();
    nghttp2_session_resume_data(session_, id);
  }
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  Stream& operator[](std::int32_t id) { return *streams_.at(id); }

  // Exchanges frames until `done` holds; false when 30 s pass first or the
  // connection is lost.
  bool run(const std::function<bool()>& done) {
    if (!connected_) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
          auto w = ::send(fd_, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return false;
          off += w;
        }
      }
      if (done()) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64 * 1024];
      auto r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return done();
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(r)) < 0)
        return false;
    }
    return false;
  }

 private:
  static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    if (s.sent == s.out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (s.sent == s.allowed) return NGHTTP2_ERR_DEFERRED;
    auto n = std::min(length, s.allowed - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto* s = self(p).find(frame->hd.stream_id);
    if (s && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* p) {
    if (auto* s = self(p).find(id)) s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* p) {
    if (auto* s = self(p).find(id)) {
      s->closed = true;
      s->error = error;
    }
    return 0;
  }

  std::string authority_;
  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
};

constexpr const char* kVersion = R"({"fontdock":true,"version":"1.0.5"})";
constexpr const char* kUploadFailed = R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})";

// An upload form with this key and font.
std::string upload_form(const std::string& key, const std::string& font) {
  return "--b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n" + key +
         "\r\n--b\r\nContent-Disposition: form-data; name=\"font\"; filename=\"a.ttf\"\r\n\r\n" + font +
         "\r\n--b--\r\n";
}
// An upload form whose font part is `size` bytes long.
std::string upload_form(std::size_t size) { return upload_form("k", std::string(size, 'x')); }
const std::vector<std::pair<std::string, std::string>> kFormType = {{"content-type", "multipart/form-data; boundary=b"}};

void write_limit(Service& s, std::uint64_t limit, int cache_count = 20) {
  write_file(s.root() / "fontsInfo/config.json",
             R"({"cache_version":"1.0.5","custom_paths":[],"font_cache_count":)" + std::to_string(cache_count) +
                 R"(,"font_cache_size":1073741824,"upload_limit_size":)" + std::to_string(limit) + "}");
}

// Bytes that differ at every position of a frame or window: xorshift32 from
// `seed`, the low byte of each step.
std::string xorshift_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    b = static_cast<char>(seed);
  }
  return bytes;
}

// Names in the cache folder besides its record file.
std::set<std::string> cache_files(const Service& s) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.root() / "cacheFonts", ec))
    if (e.path().filename() != "cacheFontItems2.json") out.insert(e.path().filename().string());
  return out;
}

TEST(Http2, BothPortsNegotiateItWithRealClients) {
  Service s;
  s.start();
  for (const auto& options : {"--http2-prior-knowledge " + s.http("/current-version"),
                              "-k --http2 " + s.https("/current-version")}) {
    auto r = sh("curl -s -w ' %{http_version}' " + options);
    EXPECT_EQ(r.out, std::string(kVersion) + " 2") << options;
  }
  // Without prior knowledge, the HTTP port still speaks HTTP/1.1.
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_version}' " + s.http("/current-version")).out, "1.1");
}

TEST(Http2, ManyStreamsOnManyConnectionsAreAllAnsweredAndLogged) {
  Service s;
  s.start();
  struct Case {
    std::string url, load;
    int requests;
  };
  const std::vector<Case> cases = {
      {s.http("/current-version"), "-n 20000 -c 50 -m 20", 20000},
      {s.https("/current-version"), "-n 4000 -c 20 -m 20", 4000},
  };
  for (const auto& c : cases) {
    auto r = sh("h2load " + c.load + " " + c.url + " 2>&1");
    auto n = std::to_string(c.requests);
    EXPECT_NE(r.out.find("requests: " + n + " total, " + n + " started, " + n + " done, " + n +
                         " succeeded, 0 failed, 0 errored, 0 timeout"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("status codes: " + n + " 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << r.out;
    // One well-formed line per request.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} +INFO vellox_service_core::server::controller: url: )" +
                          std::regex_replace(c.url, std::regex(R"([.?])"), R"(\$&)"));
    std::istringstream log(s.log());
    int count = 0;
    for (std::string l; std::getline(log, l);)
      if (l.find(" url: " + c.url) != std::string::npos) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++count;
      }
    EXPECT_EQ(count, c.requests) << c.url;
  }
}

TEST(Http2, ThirtyMegabytesPassByteExactBothWays) {
  Service s;
  s.start();
  const std::string bytes = xorshift_bytes(30 * 1024 * 1024, 2463534242u);
  auto font = s.root() / "big.ttf";
  write_file(font, bytes);
  auto up = sh("curl -s --http2-prior-knowledge -w ' %{http_version}' -F " + quote("font=@" + font.string()) +
               " -F key=big " + s.http("/upload-font"));
  ASSERT_EQ(up.out, R"({"code":0,"status":"success","message":""} 2)");
  auto names = cache_files(s);
  ASSERT_EQ(names.size(), 1u);
  auto stored = s.root() / "cacheFonts" / *names.begin();
  EXPECT_TRUE(read_file(stored) == bytes) << "the upload arrived changed";

  for (const auto& [options, base] : {std::pair{std::string("--http2-prior-knowledge"), s.http()},
                                      std::pair{std::string("-k --http2"), s.https()}}) {
    auto out = s.root() / "down.bin";
    auto r = sh("curl -s " + options + " -o " + quote(out.string()) + " -w '%{http_code} %{http_version}' " +
                quote(base + "/font-file?path=" + stored.string()));
    EXPECT_EQ(r.out, "200 2") << options;
    EXPECT_TRUE(read_file(out) == bytes) << options << ": the download arrived changed";
  }
}

TEST(Http2, AbandonedStreamsLeaveTheOthersServed) {
  Service s;
  s.start();
  {
    H2Client c(s.http_port);
    // Three uploads held mid-body beside a plain request on the same connection.
    std::vector<std::int32_t> uploads;
    for (int i = 0; i < 3; ++i) uploads.push_back(c.request("POST", "/upload-font", kFormType, upload_form(4 << 20), 100000));
    auto first = c.request("GET", "/current-version");
    ASSERT_TRUE(c.run([&] {
      return c[first].closed && std::all_of(uploads.begin(), uploads.end(), [&](auto id) { return c[id].sent == 100000; });
    }));
    EXPECT_EQ(c[first].status, 200);
    EXPECT_EQ(c[first].body, kVersion);
    for (auto id : uploads) c.reset(id);
    auto after = c.request("GET", "/current-version");
    ASSERT_TRUE(c.run([&] { return c[after].closed; }));
    EXPECT_EQ(c[after].status, 200);
    EXPECT_EQ(c[after].body, kVersion);
    for (auto id : uploads) EXPECT_EQ(c[id].status, 0) << "a reset stream gets no answer";
    // A finished upload on the same connection still works.
    auto whole = c.request("POST", "/upload-font", kFormType, upload_form(300000));
    ASSERT_TRUE(c.run([&] { return c[whole].closed; }));
    EXPECT_EQ(c[whole].body, R"({"code":0,"status":"success","message":""})");
  }
  {
    // A client that goes away mid-body.
    H2Client c(s.http_port);
    auto id = c.request("POST", "/upload-font", kFormType, upload_form(4 << 20), 100000);
    ASSERT_TRUE(c.run([&] { return c[id].sent == 100000; }));
  }
  EXPECT_EQ(s.code("--http2-prior-knowledge " + s.http("/current-version")), "200");
  // The abandoned uploads leave no partial file behind; the finished one stays.
  for (int i = 0; i < 2000 && cache_files(s).size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache_files(s).size(), 1u);
}

TEST(Http2, BodiesOverTheLimitEndOnlyTheirOwnStream) {
  Service s;
  write_limit(s, 65536);
  s.start();
  H2Client c(s.http_port);
  // Declared too long: answered at once, while the client still sends.
  auto big = upload_form(1 << 20);
  auto declared = c.request("POST", "/upload-font",
                            {{"content-type", "multipart/form-data; boundary=b"}, {"content-length", std::to_string(big.size())}},
                            big);
  // No length declared: cut off while the handler reads it.
  auto streamed = c.request("POST", "/upload-font", kFormType, upload_form(1 << 20));
  // Held mid-body, below the limit, across both refusals.
  auto held = c.request("POST", "/upload-font", kFormType, upload_form(30000), 20000);
  auto plain = c.request("GET", "/current-version");
  ASSERT_TRUE(c.run([&] { return c[declared].closed && c[streamed].closed && c[plain].closed && c[held].sent == 20000; }));
  EXPECT_EQ(c[declared].status, 413);
  EXPECT_EQ(c[declared].body, "length limit exceeded");
  EXPECT_EQ(c[declared].error, NGHTTP2_NO_ERROR) << "a complete answer: ended, or reset with NO_ERROR";
  EXPECT_LT(c[declared].sent, c[declared].out.size()) << "the client was told to stop sending";
  EXPECT_EQ(c[streamed].status, 200);
  EXPECT_EQ(c[streamed].body, kUploadFailed);
  EXPECT_EQ(c[plain].status, 200);
  EXPECT_FALSE(c[held].closed);
  c.release(held);
  ASSERT_TRUE(c.run([&] { return c[held].closed; }));
  EXPECT_EQ(c[held].body, R"({"code":0,"status":"success","message":""})");
  EXPECT_EQ(cache_files(s).size(), 1u);
}

TEST(Http2, StalledUploadStreamsHoldAboutWhatTheConnectionWindowAllows) {
  Service s;
  s.start();
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  // 100 uploads on one connection, each stalled after 1.5 MiB of its font.
  constexpr std::size_t kSent = 1536 * 1024;
  H2Client c(s.http_port);
  std::vector<std::int32_t> uploads;
  for (int i = 0; i < 100; ++i) uploads.push_back(c.request("POST", "/upload-font", kFormType, upload_form(2 << 20), kSent));
  ASSERT_TRUE(c.run([&] { return std::all_of(uploads.begin(), uploads.end(), [&](auto id) { return c[id].sent == kSent; }); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long growth_kib = proc_kib(s.pid(), "VmRSS") - idle_kib;
  std::cout << "[ figures  ] 100 stalled upload streams: resident memory " << idle_kib / 1024 << " MiB idle, +"
            << growth_kib / 1024 << " MiB\n";
  // Loose: each stream's handler used to hold two zero-filled buffers of 1 MiB.
  EXPECT_LT(growth_kib, 40 * 1024);

  for (auto id : uploads) c.release(id);
  ASSERT_TRUE(c.run([&] { return std::all_of(uploads.begin(), uploads.end(), [&](auto id) { return c[id].closed; }); }));
  EXPECT_EQ(std::count_if(uploads.begin(), uploads.end(),
                          [&](auto id) { return c[id].body == R"({"code":0,"status":"success","message":""})"; }),
            100);
}

// The fontdock process of a service, found by its command line.
pid_t service_pid(const Service& s) {
  const std::string ports = "-p" + std::string(1, '\0') + std::to_string(s.http_port) + std::string(1, '\0');
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && read_file(e.path() / "cmdline").find(ports) != std::string::npos) return pid;
  }
  return -1;
}

int thread_count(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// The thread count once start-up's own jobs on the blocking pool are over: the
// catalogue is in, one request for it has been answered, and the count has not
// moved for a while.
int settled_thread_count(const Service& s, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.log().find("unresolved_font_paths length") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.code("--http2-prior-knowledge " + s.http("/local-fonts"));
  int last = thread_count(pid);
  for (auto still = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = thread_count(pid);
    if (now != last) still = std::chrono::steady_clock::now();
    else if (std::chrono::steady_clock::now() - still > std::chrono::milliseconds(300)) break;
    last = now;
  }
  return last;
}

TEST(Http2, RapidResetIsCutOffWhileOtherClientsAreServed) {
  Service s;
  s.start();
  const pid_t pid = service_pid(s);
  ASSERT_GT(pid, 0);

  // Another client asks for the version, one request after another, all along.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread other([&] {
    H2Client c(s.http_port);
    while (!stop) {
      auto id = c.request("GET", "/current-version");
      if (c.run([&] { return c[id].closed; }) && c[id].status == 200)
        ++answered;
      else
        ++failed;
    }
  });

  // 50,000 requests for the local fonts, each reset as soon as it is sent.
  RawH2 attacker(s.http_port);
  std::string pairs;
  const auto head = attacker.head(false, "/local-fonts");
  for (std::uint32_t i = 0, id = 1; i < 50000; ++i, id += 2)
    pairs += RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, head) +
             RawH2::frame(NGHTTP2_RST_STREAM, 0, id, RawH2::be32(NGHTTP2_CANCEL));
  int most_threads = 0;
  auto sample = [&] { most_threads = std::max(most_threads, thread_count(pid)); };
  attacker.send(pairs, sample);
  attacker.wait([] { return false; }, sample);
  // The client asking for the version got through meanwhile, and still does.
  while (answered < 3 && failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  other.join();

  EXPECT_EQ(attacker.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(attacker.closed);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(answered.load(), 3);
  EXPECT_LT(most_threads, 100) << "the blocking pool grew with the attack";
  // Only a small part of the pairs ever reached a handler.
  std::istringstream log(s.log());
  int handled = 0;
  for (std::string line; std::getline(log, line);) handled += line.find("url: " + s.http("/local-fonts")) != std::string::npos;
  EXPECT_LT(handled, 1000);
  EXPECT_EQ(s.code("--http2-prior-knowledge " + s.http("/current-version")), "200");
}

// Once held, the console-user query, run by every request for the local fonts, waits for a gate.
// Both live outside the data root, whose changes the service follows on a pool of its own.
struct HeldConsoleUser {
  explicit HeldConsoleUser(Service& s) {
    write_file(s.root() / "tools" / "scutil", "#!/bin/sh\ncat >/dev/null\nwhile [ -e " + quote(hold_file.string()) +
                                                  " ] && [ ! -e " + quote(gate.string()) +
                                                  " ]; do sleep 0.02; done\necho '  Name : alice'\n");
    fs::permissions(s.root() / "tools" / "scutil", fs::perms::owner_all);
  }
  void hold() const { write_file(hold_file, ""); }
  void open() const { write_file(gate, ""); }

  fontdock::testing::TempDir control;
  fs::path hold_file = control.path() / "hold", gate = control.path() / "gate";
};

TEST(Http2, ResetStreamsKeepTheirPlaceUntilTheirHandlersEnd) {
  Service s;
  HeldConsoleUser console(s);
  s.start();
  const pid_t pid = service_pid(s);
  ASSERT_GT(pid, 0);
  const int threads_before = settled_thread_count(s, pid);
  console.hold();
  auto lines = [&](const std::string& url) {
    std::istringstream log(s.log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("url: " + url) != std::string::npos;
    return n;
  };

  // A full connection's worth of handlers, all held in the blocking pool, then reset.
  const int warm_up = lines(s.http("/local-fonts"));
  RawH2 c(s.http_port);
  std::string heads, resets;
  for (std::uint32_t id = 1; id < 200; id += 2) {
    heads += RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, c.head(false, "/local-fonts"));
    resets += RawH2::frame(NGHTTP2_RST_STREAM, 0, id, RawH2::be32(NGHTTP2_CANCEL));
  }
  int most_threads = 0;
  auto sample = [&] { most_threads = std::max(most_threads, thread_count(pid)); };
  ASSERT_TRUE(c.send(heads, sample));
  ASSERT_TRUE(c.wait([&] { return lines(s.http("/local-fonts")) == warm_up + 100; }, sample));
  ASSERT_TRUE(c.send(resets, sample));

  // New streams wait for those handlers to end, though their streams are gone.
  std::string versions;
  for (std::uint32_t id = 201; id < 221; id += 2)
    versions += RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, c.head(false, "/current-version"));
  ASSERT_TRUE(c.send(versions, sample));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  c.wait([&] { return std::chrono::steady_clock::now() > until; }, sample);
  EXPECT_EQ(c.received[NGHTTP2_HEADERS], 0) << "a reset stream's handler gave its place away";
  EXPECT_EQ(lines(s.http("/current-version")), 0);
  // The held handlers wait for the connection's share of the pool, not on threads of their own.
  EXPECT_LE(most_threads, threads_before + 8);

  console.open();
  ASSERT_TRUE(c.wait([&] { return c.received[NGHTTP2_HEADERS] == 10; }));
  EXPECT_FALSE(c.goaway) << "100 resets are within the limit";
  EXPECT_EQ(lines(s.http("/current-version")), 10);
}

TEST(Http2, BodiesThatNoHandlerReadsAreBoundedByTheConnectionWindow) {
  Service s;
  HeldConsoleUser console(s);
  s.start();
  console.hold();
  // 100 requests whose handlers wait before they could read their bodies, each with 1 MiB to send.
  H2Client c(s.http_port);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.request("GET", "/local-fonts", {}, std::string(1 << 20, 'x')));
  auto sent = [&] {
    std::size_t n = 0;
    for (auto id : ids) n += c[id].sent;
    return n;
  };
  // Sends until the server grants no more for a while.
  std::size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  c.run([&] {
    if (sent() != last) {
      last = sent();
      since = std::chrono::steady_clock::now();
    }
    return last > 0 && std::chrono::steady_clock::now() - since > std::chrono::seconds(2);
  });
  std::cout << "[ figures  ] body bytes sent to 100 waiting handlers: " << sent() / 1024 << " KiB\n";
  // Each stream's own window let the client fill 100 buffers of 256 KiB.
  EXPECT_LE(sent(), std::size_t(5) << 20);

  console.open();
  ASSERT_TRUE(c.run([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c[id].closed; }); }));
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [&](auto id) { return c[id].status == 200; }), 100);
}

TEST(Http2, BodiesOfStreamsResetBeforeTheirHandlersStartGoBackToTheConnectionWindow) {
  Service s;
  HeldConsoleUser console(s);
  s.start();
  console.hold();
  H2Client c(s.http_port);
  // Held handlers keep their places after their streams are reset: later streams wait for one.
  std::vector<std::int32_t> held, waiting;
  for (int i = 0; i < 100; ++i) held.push_back(c.request("GET", "/local-fonts"));
  ASSERT_TRUE(c.run([&] {
    std::istringstream log(s.log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("url: " + s.http("/local-fonts")) != std::string::npos;
    return n == 100;
  }));
  for (auto id : held) c.reset(id);
  // Waiting streams fill the connection window with bodies, then are reset too.
  for (int i = 0; i < 40; ++i) waiting.push_back(c.request("GET", "/local-fonts", {}, std::string(256 * 1024, 'x')));
  std::size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  c.run([&] {
    std::size_t sent = 0;
    for (auto id : waiting) sent += c[id].sent;
    if (sent != last) since = std::chrono::steady_clock::now();
    last = sent;
    return sent > 0 && std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
  });
  for (auto id : waiting) c.reset(id);
  ASSERT_TRUE(c.run([&] { return std::all_of(waiting.begin(), waiting.end(), [&](auto id) { return c[id].closed; }); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the service takes in the resets
  console.open();
  // What they held is the connection's again: an upload passes on it.
  auto upload = c.request("POST", "/upload-font", kFormType, upload_form(8 << 20));
  ASSERT_TRUE(c.run([&] { return c[upload].closed; }));
  EXPECT_EQ(c[upload].body, R"({"code":0,"status":"success","message":""})");
}

TEST(Http2, FloodsEndInGoAwayAndAFewOfEachDoNot) {
  Service s;
  s.start();
  struct Case {
    std::string name;
    std::function<std::string(const RawH2&)> frames;
    bool flood;
  };
  auto times = [](int n, const std::string& f) {
    std::string all;
    for (int i = 0; i < n; ++i) all += f;
    return all;
  };
  const std::string ping = RawH2::frame(NGHTTP2_PING, 0, 0, "12345678");
  const std::string settings = RawH2::frame(NGHTTP2_SETTINGS, 0, 0, "");
  // A header field per CONTINUATION: "x-pad: 1", a literal name without indexing.
  const std::string pad = std::string("\x00\x05x-pad\x01" "1", 9);
  const std::vector<Case> cases = {
      {"SETTINGS", [&](const RawH2&) { return times(1000, settings); }, true},
      {"PING", [&](const RawH2&) { return times(1000, ping); }, true},
      {"empty DATA",
       [&](const RawH2& c) {
         return RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, c.head(true, "/upload-font")) +
                times(1000, RawH2::frame(NGHTTP2_DATA, 0, 1, ""));
       },
       true},
      {"CONTINUATION without END_HEADERS",
       [&](const RawH2& c) {
         return RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, c.head(false, "/current-version")) +
                times(1000, RawH2::frame(NGHTTP2_CONTINUATION, 0, 1, pad));
       },
       true},
      {"a few of each, then a request",
       [&](const RawH2& c) {
         return times(5, settings) + times(5, ping) +
                RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, c.head(true, "/upload-font")) +
                times(5, RawH2::frame(NGHTTP2_DATA, 0, 1, "")) + RawH2::frame(NGHTTP2_RST_STREAM, 0, 1, RawH2::be32(NGHTTP2_CANCEL)) +
                RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 3, c.head(false, "/current-version")) +
                times(3, RawH2::frame(NGHTTP2_CONTINUATION, 0, 3, pad)) +
                RawH2::frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, pad);
       },
       false},
  };
  for (const auto& c : cases) {
    RawH2 conn(s.http_port);
    conn.send(c.frames(conn));
    if (c.flood) {
      ASSERT_TRUE(conn.wait([] { return false; })) << c.name;
      EXPECT_EQ(conn.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << c.name;
      EXPECT_TRUE(conn.closed) << c.name;
    } else {
      // The version's answer: HEADERS and DATA on stream 3.
      ASSERT_TRUE(conn.wait([&] { return conn.received[NGHTTP2_DATA] > 0; })) << c.name;
      EXPECT_FALSE(conn.goaway) << c.name;
      EXPECT_FALSE(conn.closed) << c.name;
    }
    EXPECT_EQ(s.code("--http2-prior-knowledge " + s.http("/current-version")), "200") << c.name;
  }
}

// A font list scrolled fast: 300 font-file fetches started and aborted, four
// times in 2 s, while three large font files load slowly; then the next 60
// fonts. A round waits for a full connection's worth of answers to have
// begun before it aborts (a loaded machine may take longer than the 400 ms),
// so that every round resets streams on the wire. Times in milliseconds; BIG
// and SMALL are the two files' URLs.
constexpr const char* kScrollingPage = R"((async () => {
  const sleep = ms => new Promise(done => setTimeout(done, ms));
  const start = performance.now();
  const slow = [0, 1, 2].map(async () => {
    try {
      const reader = (await fetch(BIG, {cache: 'no-store'})).body.getReader();
      for (let n = 0;;) {
        const {done, value} = await reader.read();
        if (done) return n;
        n += value.length;
        if (performance.now() - start < 2500) await sleep(20);
      }
    } catch (e) {
      return String(e);
    }
  });
  let aborted = 0;
  for (let round = 0; round < 4; ++round) {
    const scroll = new AbortController();
    const fetches = [];
    let begun = 0;
    for (let i = 0; i < 300; ++i)
      fetches.push(fetch(BIG, {cache: 'no-store', signal: scroll.signal})
                       .then(r => (++begun, r.arrayBuffer())).catch(() => ++aborted));
    const since = performance.now();
    await sleep(400);
    while (begun < 90 && performance.now() - since < 5000) await sleep(20);
    scroll.abort();
    await Promise.all(fetches);
    await sleep(100);
  }
  const next = await Promise.all(Array.from({length: 60}, () =>
      fetch(SMALL, {cache: 'no-store'}).then(r => r.arrayBuffer()).then(b => b.byteLength, e => String(e))));
  return JSON.stringify({slow: await Promise.all(slow), next, aborted});
})())";

TEST(Http2, APageThatCancelsItsFetchesKeepsItsConnection) {
  Service s;
  const fs::path fonts = s.root() / "mac/Library/Fonts";
  fs::create_directories(fonts);
  const auto big = fonts / "NotoSansCJK-Regular.ttc", small = fonts / "DejaVuSans.ttf";
  fs::copy_file("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", big);
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", small);
  s.start();
  auto url = [&](const fs::path& font) { return s.https("/font-file?path=" + font.string()); };
  // Served once the start-up scan has read them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.code("-k " + quote(url(big))) != "200" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(s.code("-k " + quote(url(small))), "200");

  std::string page = kScrollingPage;
  for (auto [name, font] : {std::pair{"BIG", big}, std::pair{"SMALL", small}})
    page = std::regex_replace(page, std::regex(name), boost::json::serialize(boost::json::value(url(font))));
  fontdock::testing::TempDir dir;
  HeadlessChromium browser(dir.path());
  // A page of the service's own origin, so that its fetches are its own too.
  ASSERT_TRUE(browser.open(s.https("/current-version"))) << browser.output();
  auto answer = browser.evaluate(page, 120);
  browser.close();
  ASSERT_TRUE(answer.is_string()) << boost::json::serialize(answer) << browser.output();
  auto seen = boost::json::parse(answer.as_string());

  const auto whole = [](const fs::path& f) { return boost::json::value(static_cast<std::int64_t>(fs::file_size(f))); };
  for (const auto& n : seen.at("slow").as_array()) EXPECT_EQ(n, whole(big)) << "a slow font file was cut off";
  int completed = 0;
  for (const auto& n : seen.at("next").as_array()) completed += n == whole(small);
  EXPECT_EQ(completed, 60) << seen.at("next");
  EXPECT_GT(seen.at("aborted").as_int64(), 0);
  auto events = browser.net_log_counts({"HTTP2_SESSION_SEND_RST_STREAM", "HTTP2_SESSION_RECV_GOAWAY"});
  // Many more resets than a few: the page cancelled streams on the wire.
  EXPECT_GT(events["HTTP2_SESSION_SEND_RST_STREAM"], 200);
  EXPECT_EQ(events["HTTP2_SESSION_RECV_GOAWAY"], 0);
}


// Many uploads at once on one connection, more than the upload places free at
// an open-file limit of 256 (an eighth of it): the later ones wait for a
// place, and must not keep the others from their bytes meanwhile.
constexpr rlim_t kLowOpenFiles = 256;
constexpr const char* kUploaded = R"({"code":0,"status":"success","message":""})";

// The fonts of one batch, told apart by their bytes.
std::vector<std::string> batch_of_fonts(int count, std::size_t size) {
  std::vector<std::string> fonts;
  for (int i = 0; i < count; ++i) fonts.push_back(xorshift_bytes(size, static_cast<std::uint32_t>(i + 1) * 2654435761u));
  return fonts;
}

// Each answer says success, and the cache holds each font byte for byte
// under the key it was sent with, `prefix` and its number.
void expect_all_cached(const Service& s, const std::string& prefix, const std::vector<std::string>& answers,
                       const std::vector<std::string>& fonts) {
  ASSERT_EQ(answers.size(), fonts.size());
  int failed = 0;
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (answers[i] != kUploaded && failed++ == 0) ADD_FAILURE() << prefix << i << " was answered " << answers[i];
  EXPECT_EQ(failed, 0) << prefix;
  std::map<std::string, std::string> paths;
  auto records = boost::json::parse(sh("curl -s " + s.http("/cache-fonts")).out);
  for (const auto& r : records.as_array())
    paths[std::string(r.at("key").as_string())] = std::string(r.at("filePath").as_string());
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    auto it = paths.find(prefix + std::to_string(i));
    ASSERT_NE(it, paths.end()) << prefix << i << " is not in the cache";
    EXPECT_TRUE(read_file(it->second) == fonts[i]) << prefix << i << " arrived changed";
  }
}

TEST(Http2, UploadsBeyondTheFreePlacesOnOneConnectionAllSucceed) {
  constexpr int kUploads = 100;
  const auto fonts = batch_of_fonts(kUploads, 1 << 20);
  Service s;
  write_limit(s, 100 << 20, 2 * kUploads);
  s.start_with_open_files(kLowOpenFiles);

  {
    // h2c: one stream per font, all opened at once.
    H2Client c(s.http_port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kUploads; ++i)
      ids.push_back(c.request("POST", "/upload-font", kFormType, upload_form("h2c-" + std::to_string(i), fonts[i])));
    ASSERT_TRUE(c.run([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c[id].closed; }); }))
        << "the uploads froze";
    std::vector<std::string> answers;
    for (auto id : ids) answers.push_back(c[id].body);
    expect_all_cached(s, "h2c-", answers, fonts);
  }
  {
    // h2 over TLS: curl multiplexes them on the one connection it opens.
    std::string config;
    for (int i = 0; i < kUploads; ++i) {
      const auto font = s.root() / "fonts" / std::to_string(i), answer = s.root() / "answers" / std::to_string(i);
      write_file(font, fonts[i]);
      fs::create_directories(answer.parent_path());
      config += fmt::format("{}http2\ninsecure\nurl = \"{}\"\nform = \"font=@{}\"\nform = \"key=h2-{}\"\n"
                            "output = \"{}\"\nwrite-out = \"%{{http_version}} %{{num_connects}}\\n\"\n",
                            i ? "next\n" : "", s.https("/upload-font"), font.string(), i, answer.string());
    }
    write_file(s.root() / "uploads.curl", config);
    auto r = sh("curl -s --parallel --parallel-max 100 --max-time 50 -K " + quote((s.root() / "uploads.curl").string()));
    std::istringstream lines(r.out);
    int connections = 0, over_h2 = 0;
    for (std::string version, connects; lines >> version >> connects;) {
      over_h2 += version == "2";
      connections += std::stoi(connects);
    }
    EXPECT_EQ(over_h2, kUploads);
    EXPECT_EQ(connections, 1);
    std::vector<std::string> answers;
    for (int i = 0; i < kUploads; ++i) answers.push_back(read_file(s.root() / "answers" / std::to_string(i)));
    expect_all_cached(s, "h2-", answers, fonts);
  }
}

// Streams start with no window and get one as their handlers read: each
// client waits for it, on either port, and none sees a flow-control error.
TEST(Http2, UploadsFromEveryClientWaitForTheirWindowsAndArrive) {
  constexpr int kStreams = 10;
  constexpr std::size_t kSize = 1 << 20;
  Service s;
  write_limit(s, 100 << 20, 4 * kStreams);
  s.start();
  const auto font = s.root() / "font.bin";
  write_file(font, xorshift_bytes(kSize, 7));
  write_file(s.root() / "form.bin", upload_form("n", read_file(font)));
  std::string urls;
  for (int i = 0; i < kStreams; ++i) urls += " " + quote(s.http("/upload-font?") + std::to_string(i));
  std::string tls_urls;
  for (int i = 0; i < kStreams; ++i) tls_urls += " " + quote(s.https("/upload-font?") + std::to_string(i));
  const std::string nghttp = "nghttp -v -H 'content-type: multipart/form-data; boundary=b' -d " +
                             quote((s.root() / "form.bin").string());
  struct Case {
    std::string client;
    std::function<std::pair<int, bool>()> run;  // uploads saved, a flow-control error seen
  };
  auto curl = [&](const std::string& options) {
    auto r = sh("curl -s " + options + " -F " + quote("font=@" + font.string()) + " -F key=c");
    return std::pair{r.out == kUploaded ? 1 : 0, false};
  };
  auto by_nghttp = [&](const std::string& uris) {
    auto r = sh(nghttp + uris + " 2>&1");
    int saved = 0;
    for (auto at = r.out.find(kUploaded); at != std::string::npos; at = r.out.find(kUploaded, at + 1)) ++saved;
    return std::pair{saved, r.out.find("FLOW_CONTROL_ERROR") != std::string::npos};
  };
  auto by_python = [&](std::uint16_t port, std::vector<std::string> options) {
    options.insert(options.end(), {"--streams", std::to_string(kStreams), "--font", std::to_string(kSize), "--send",
                                   std::to_string(kSize)});
    fontdock::testing::H2Uploads client(port, options);
    client.end();
    return std::pair{static_cast<int>(client.last_number("success")), client.last_number("flow-control errors") != 0};
  };
  const std::vector<Case> cases = {
      {"curl h2c", [&] { return curl("--http2-prior-knowledge " + s.http("/upload-font")); }},
      {"curl h2", [&] { return curl("-k --http2 " + s.https("/upload-font")); }},
      {"nghttp h2c", [&] { return by_nghttp(urls); }},
      {"nghttp h2", [&] { return by_nghttp(tls_urls); }},
      {"python3-h2 h2c", [&] { return by_python(s.http_port, {}); }},
      {"python3-h2 h2", [&] { return by_python(s.https_port, {"--tls"}); }},
  };
  for (const auto& c : cases) {
    const auto [saved, flow_error] = c.run();
    EXPECT_EQ(saved, c.client.starts_with("curl") ? 1 : kStreams) << c.client;
    EXPECT_FALSE(flow_error) << c.client;
  }
}

// A designer drops fonts into the editor: its page, of an allowed origin,
// uploads them all at once with fetch(FormData). Fonts as batch_of_fonts
// makes them: xorshift32 from (i + 1) * 2654435761. COUNT, SIZE and URL are
// filled in. It returns the answers and the milliseconds they took, from a
// connection already open.
constexpr const char* kDroppingFontsPage = R"((async () => {
  const font = i => {
    const bytes = new Uint8Array(SIZE);
    let x = Math.imul(i + 1, 2654435761);
    for (let j = 0; j < SIZE; ++j) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      bytes[j] = x & 255;
    }
    return new Blob([bytes]);
  };
  // All dropped at once: every upload starts before the first ends.
  const fonts = Array.from({length: COUNT}, (_, i) => font(i));
  await fetch(URL.replace('/upload-font', '/current-version'));
  const start = performance.now();
  const answers = await Promise.all(fonts.map(async (bytes, i) => {
    const form = new FormData();
    form.append('key', 'page-' + i);
    form.append('font', bytes, 'font-' + i + '.ttf');
    try {
      return await (await fetch(URL, {method: 'POST', body: form})).text();
    } catch (e) {
      return String(e);
    }
  }));
  return JSON.stringify({answers, ms: performance.now() - start});
})())";

// The page of kDroppingFontsPage for COUNT fonts of SIZE bytes, sent to the service's HTTPS port.
std::string dropping_fonts_page(const Service& s, int count, std::size_t size) {
  std::string page = kDroppingFontsPage;
  for (auto [name, value] : {std::pair<std::string, std::string>{"COUNT", std::to_string(count)},
                             {"SIZE", std::to_string(size)},
                             {"URL", boost::json::serialize(boost::json::value(s.https("/upload-font")))}})
    page = std::regex_replace(page, std::regex(name), value);
  return page;
}

// Lets pages of https://localhost at the service's port upload to it at 127.0.0.1: another origin, allowed.
std::string allow_localhost(const Service& s) {
  const std::string origin = "https://localhost:" + std::to_string(s.https_port);
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' -F hosts=" + origin + " " + s.http("/make-settings")).out, "200");
  return origin;
}

// Runs the page in the browser; its answers, and the milliseconds they took.
std::pair<std::vector<std::string>, double> drop_fonts(HeadlessChromium& browser, const std::string& page) {
  auto answer = browser.evaluate(page, 120);
  if (!answer.is_string()) {
    ADD_FAILURE() << boost::json::serialize(answer) << browser.output();
    return {};
  }
  const auto seen = boost::json::parse(answer.as_string());
  std::vector<std::string> answers;
  for (const auto& a : seen.at("answers").as_array()) answers.emplace_back(a.as_string());
  return {answers, seen.at("ms").to_number<double>()};
}

TEST(Http2, APageDroppingFiftyFontsAtOnceHasThemAllCached) {
  constexpr int kFonts = 50;
  constexpr std::size_t kSize = 2 << 20;
  Service s;
  write_limit(s, 100 << 20, 2 * kFonts);
  s.start_with_open_files(kLowOpenFiles);
  const std::string origin = allow_localhost(s);
  fontdock::testing::TempDir dir;
  HeadlessChromium browser(dir.path());
  ASSERT_TRUE(browser.open(origin + "/current-version")) << browser.output();
  const auto [answers, ms] = drop_fonts(browser, dropping_fonts_page(s, kFonts, kSize));
  browser.close();
  expect_all_cached(s, "page-", answers, batch_of_fonts(kFonts, kSize));
  // Over HTTP/2: the uploads' streams and the page's own.
  auto events = browser.net_log_counts({"HTTP2_SESSION_SEND_HEADERS"});
  EXPECT_GT(events["HTTP2_SESSION_SEND_HEADERS"], kFonts);
}

// The same page's uploads beside two other clients' connections of stalled
// uploads take at most twice their time alone (and a second, for the clock).
TEST(Http2, APagesUploadsBesideStalledConnectionsTakeAtMostTwiceTheirTimeAlone) {
  constexpr int kFonts = 40;
  constexpr std::size_t kSize = 1 << 20;
  for (const rlim_t limit : {kLowOpenFiles, rlim_t(1024)}) {
    Service s;
    write_limit(s, 100 << 20, 2 * kFonts);
    s.start_with_open_files(limit);
    const std::string origin = allow_localhost(s);
    const std::string page = dropping_fonts_page(s, kFonts, kSize);
    const auto fonts = batch_of_fonts(kFonts, kSize);
    fontdock::testing::TempDir dir;
    HeadlessChromium browser(dir.path());
    ASSERT_TRUE(browser.open(origin + "/current-version")) << browser.output();
    const auto [answers_alone, alone] = drop_fonts(browser, page);
    expect_all_cached(s, "page-", answers_alone, fonts);

    fontdock::testing::H2Uploads stalled(s.http_port,
                                         {"--connections", "2", "--streams", "100", "--send", "65536"});
    ASSERT_TRUE(stalled.wait_for("sent", 1));
    // The guard: they used to take 20 s and more, waiting for the stalled ones to leave.
    const auto [answers, beside] = drop_fonts(browser, page);
    browser.close();
    expect_all_cached(s, "page-", answers, fonts);
    std::cout << "[ figures  ] " << kFonts << " uploads of a page at " << limit << " descriptors: " << alone
              << " ms alone, " << beside << " ms beside 2 connections of 100 stalled uploads\n" << std::flush;
    EXPECT_LE(beside, 2 * alone + 1000) << limit << " descriptors";
  }
}

}  // namespace
}  // namespace fontdock::e2e
