// Command line, data root, both servers, TLS and the ways the service ends.
#include "tests/src/service.hpp"

#include <fmt/format.h>

#include <functional>

#include <sys/stat.h>

namespace fontdock::e2e {
namespace {

// Each case gets a Service of its own, so the listing of its root shows what that one run left
// behind. Bad arguments and bad environment values must give the same status, 2, which keeps them
// apart from the status 1 that the Ending tests expect when a well-formed start fails.
TEST(CommandLine, BadInputEndsWithStatus2AndCreatesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // Ports are tried on both sides of the valid range: 65536 is one above the largest 16-bit port,
  // 70000 is well above it and -1 is below. The others are text that is no number, an unknown
  // option and a stray positional argument.
  const std::vector<Case> cases = {
      {{"--bogus"}, {}},
      {{"-p", "70000"}, {}},
      {{"-p", "abc"}, {}},
      {{"--https-port", "-1"}, {}},
      {{}, {{"HTTP_PORT", "65536"}}},
      {{}, {{"HTTPS_PORT", "x1"}}},
      {{"extra"}, {}},
  };
  for (const auto& c : cases) {
    Service s;
    for (const auto& [k, v] : c.env) s.setenv(k, v);
    // The size printed on failure is 0 for the environment cases and 1 or 2 for the command-line
    // ones, so it narrows down the case but does not name it.
    EXPECT_EQ(s.run_to_end(c.args), 2) << c.args.size();
    EXPECT_FALSE(s.err().empty());
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(s.root())) made.push_back(e.path().filename());
    // A directory_iterator yields entries in no set order, so the names are sorted before they are
    // compared with the sorted list. The comparison is exact: a log, a lock or a data folder made
    // before the arguments were checked would show up as an extra name.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"bin", "mac", "stderr.txt", "stdout.txt", "tools"}));
  }
}

// Both options must end with status 0 and print to standard output. The help has to carry the
// Chinese descriptions of the ports as well as the option names.
TEST(CommandLine, HelpAndVersionPrintAndEnd) {
  Service s;
  EXPECT_EQ(s.run_to_end({"--help"}), 0);
  EXPECT_NE(s.out().find("--http-port"), std::string::npos);
  EXPECT_NE(s.out().find("HTTP 端口号"), std::string::npos);
  EXPECT_NE(s.out().find("HTTPS 端口号"), std::string::npos);
  EXPECT_EQ(s.run_to_end({"-V"}), 0);
  EXPECT_NE(s.out().find("vellox-service 0.0.0"), std::string::npos);
  // Checked after both runs, so neither option may get as far as opening the log in the data root.
  EXPECT_FALSE(fs::exists(s.root() / "app.log"));
}

// Two levels of precedence are shown by where the service answers. The HTTP port is given by the
// environment and the HTTPS port by both, with different values.
TEST(CommandLine, OptionBeatsEnvironmentWhichBeatsDefault) {
  Service s;
  // The arguments passed to start below name only the HTTPS port, so an answer on this port shows
  // that the variable replaced the built-in default.
  s.setenv("HTTP_PORT", std::to_string(s.http_port));
  s.setenv("HTTPS_PORT", "1");  // the option below wins
  s.start({"--https-port", std::to_string(s.https_port)});
  EXPECT_EQ(s.code(s.http("/current-version")), "200");
  // The -k lets curl accept a certificate that no authority it knows has signed.
  EXPECT_EQ(s.code("-k " + s.https("/current-version")), "200");
}

// The service is told no data root; it takes the folder above the one it runs in. The folders must
// therefore appear in root() and not in workdir().
TEST(Startup, DataRootIsTheParentOfTheWorkingDirectory) {
  Service s;
  s.start();
  for (auto d : {"fontsInfo", "cacheFonts", "pathSvg"}) EXPECT_TRUE(fs::is_directory(s.root() / d)) << d;
  EXPECT_FALSE(fs::exists(s.workdir() / "fontsInfo"));
  auto log = s.log();
  auto http_line = log.find("[build_http_server] listening http on 127.0.0.1:" + std::to_string(s.http_port));
  auto https_line = log.find("[build_https_server] listening https on 127.0.0.1:" + std::to_string(s.https_port));
  // These two must be ASSERTs. A missing text gives npos, the largest value of its type, so
  // without them a log lacking the HTTPS line would still pass the order check below.
  ASSERT_NE(http_line, std::string::npos) << log;
  ASSERT_NE(https_line, std::string::npos) << log;
  EXPECT_LT(http_line, https_line);
}

// The same request goes to both ports. Over TLS curl negotiates HTTP/2 by ALPN, so the status line
// differs while the header and the body must agree.
TEST(Startup, BothServersAnswerTheVersion) {
  Service s;
  s.start();
  // Both pairs have to deduce to the same type, a string and a C string, or the braced list would
  // not compile.
  for (const auto& [url, status] : {std::pair{s.http("/current-version"), "HTTP/1.1 200"},
                                    std::pair{"-k " + s.https("/current-version"), "HTTP/2 200"}}) {
    auto r = s.curl(url);
    EXPECT_TRUE(r.starts_with(status)) << r;
    EXPECT_NE(r.find("content-type: application/json"), std::string::npos) << r;
    // Matching only the end of the reply leaves the earlier members of the JSON object free, but
    // version must be the last one.
    EXPECT_TRUE(r.ends_with(",\"version\":\"1.0.5\"}")) << r;
  }
}

TEST(Tls, OffersTls12And13AndH2BeforeHttp11) {
  Service s;
  s.start();
  // Judged by what the client reports: it may end with an error when the
  // server closes after the empty request.
  auto connect = [&](const std::string& opts) {
    // Standard error is merged in because openssl reports alerts there, and the checks below look
    // for both alerts and session details. The empty input ends the session once the handshake is
    // over.
    return sh("openssl s_client -connect 127.0.0.1:" + std::to_string(s.https_port) + " " + opts +
              " </dev/null 2>&1").out;
  };
  auto has = [](const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; };
  EXPECT_TRUE(has(connect("-tls1_2"), "New, TLSv1.2, Cipher is"));
  EXPECT_TRUE(has(connect("-tls1_3"), "New, TLSv1.3, Cipher is"));
  // The text looked for is the name of a TLS alert: the old version has to be turned down by an
  // answer from the server, not by a dropped connection.
  auto old = connect("-tls1_1");
  EXPECT_TRUE(has(old, "alert protocol version")) << old;
  // h2 whenever the client offers it, in whatever order; http/1.1 otherwise.
  EXPECT_TRUE(has(connect("-alpn h2,http/1.1"), "ALPN protocol: h2"));
  EXPECT_TRUE(has(connect("-alpn http/1.1,h2"), "ALPN protocol: h2"));
  EXPECT_TRUE(has(connect("-alpn http/1.1"), "ALPN protocol: http/1.1"));
  // A client that offers only protocols unknown to the server still gets its session, just without
  // an agreed protocol.
  EXPECT_TRUE(has(connect("-alpn spdy/3"), "No ALPN negotiated"));
  // The certificate comes from the files at the default place.
  auto subject = connect("");
  // No options are passed here, so openssl's own defaults choose the version and no ALPN is
  // offered. The subject is read from the certificate that the server presents.
  EXPECT_NE(subject.find("CN = fontdock.test"), std::string::npos) << subject;
}

// A TLS 1.2 suite name includes the kind of key that signs the exchange, so one service can show
// only half of the list. The whole table is run once with an RSA certificate and once with an
// elliptic-curve one.
TEST(Tls, Tls12TakesOnlyForwardSecretAeadSuites) {
  // The newkey text may carry further options after the algorithm, as the EC entry does with its
  // curve.
  struct Key {
    std::string newkey, auth;  // openssl's -newkey, and the suites' name for it
  };
  for (const auto& key : {Key{"rsa:2048", "RSA"}, Key{"ec -pkeyopt ec_paramgen_curve:prime256v1", "ECDSA"}}) {
    SCOPED_TRACE(key.auth);
    Service s;
    s.make_tls("fontdock.test", key.newkey);
    s.start();
    // The version field holds two flags, because openssl sets TLS 1.2 suites with -cipher and TLS
    // 1.3 suites with -ciphersuites. Each connection offers a single suite, so the server can only
    // take it or refuse.
    struct Suite {
      std::string version, cipher;
      bool taken;
    };
    // With the EC key this gives "ECDHE-ECDSA-", and the row for AES128-GCM-SHA256 becomes
    // ECDHE-ECDSA-AES128-GCM-SHA256.
    const std::string ecdhe = "ECDHE-" + key.auth + "-";
    // The refused rows each lack at least one of the two properties. AES256-GCM-SHA384 is an AEAD
    // suite but uses RSA key exchange, so it has no forward secrecy; the ECDHE suites ending in
    // SHA or SHA384 without GCM have forward secrecy but encrypt in CBC mode.
    const std::vector<Suite> suites = {
        {"-tls1_2 -cipher", "AES128-SHA", false},  // RSA key exchange and CBC
        {"-tls1_2 -cipher", "AES256-GCM-SHA384", false},
        {"-tls1_2 -cipher", ecdhe + "AES128-SHA", false},
        {"-tls1_2 -cipher", ecdhe + "AES256-SHA384", false},
        {"-tls1_2 -cipher", ecdhe + "AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher", ecdhe + "AES256-GCM-SHA384", true},
        {"-tls1_2 -cipher", ecdhe + "CHACHA20-POLY1305", true},
        {"-tls1_3 -ciphersuites", "TLS_AES_128_GCM_SHA256", true},
        {"-tls1_3 -ciphersuites", "TLS_AES_256_GCM_SHA384", true},
        {"-tls1_3 -ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", true},
    };
    for (const auto& suite : suites) {
      auto out = sh("openssl s_client -connect 127.0.0.1:" + std::to_string(s.https_port) + " " + suite.version + " " +
                    suite.cipher + " -alpn h2,http/1.1 </dev/null 2>&1")
                     .out;
      // The newline closes the name, so that a longer suite name starting with the same text
      // cannot match. After a failed handshake openssl prints "(NONE)" in this place, which does
      // not match either.
      bool taken = out.find(", Cipher is " + suite.cipher + "\n") != std::string::npos;
      EXPECT_EQ(taken, suite.taken) << suite.cipher << "\n" << out;
      if (suite.taken) {
        // HTTP/2 rules out many TLS 1.2 suites, so each accepted one must also still lead to h2
        // when the client offers it.
        EXPECT_NE(out.find("ALPN protocol: h2\n"), std::string::npos) << suite.cipher << "\n" << out;
      } else {
        // The alert shows that the suite was offered and refused by the server. A suite that the
        // local openssl did not know would also leave taken false, but without this text.
        EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << suite.cipher << "\n" << out;
      }
    }
  }
}

// The pair is made in the default folder and then moved away, so only the two variables can lead
// the service to it. A 200 over HTTPS then means that both files were found and fit together.
TEST(Tls, CredentialFilesComeFromTheEnvironment) {
  Service s;
  s.make_tls("other.test");
  fs::rename(s.root() / "ssl", s.root() / "elsewhere");
  s.setenv("FONTDOCK_TLS_CERT", (s.root() / "elsewhere/fontdock.crt").string());
  s.setenv("FONTDOCK_TLS_KEY", (s.root() / "elsewhere/fontdock.key").string());
  fs::create_directories(s.root() / "ssl");  // an empty default place
  s.start();
  EXPECT_EQ(s.code("-k " + s.https("/current-version")), "200");
}

// Each case starts from a good pair made by make_tls, damages one thing and runs the service to
// its end. The reason must reach both the log and standard error, and the message on standard
// error must name the file to mend.
TEST(Ending, UnusableCredentialsEndTheServiceWithAFailure) {
  // The function spoil gets the Service after its credentials exist, so it can change, swap or
  // remove them in place.
  struct Case {
    std::string name;
    std::function<void(Service&)> spoil;
    std::string text;   // in the log's line and on standard error
    std::string named;  // what follows "get tls certification failed: " on standard error
  };
  // The paths are not known until a case has its own Service, so the table holds fmt placeholders.
  // They are filled in further down, once root() is known; fmt::runtime is needed there because
  // the format text is not a compile-time constant.
  const std::string crt = "{crt}", key = "{key}";
  const std::vector<Case> cases = {
      {"missing", [](Service& s) { fs::remove(s.root() / "ssl/fontdock.key"); }, "No such file or directory",
       "cannot read private key file " + key},
      {"no key", [](Service& s) { write_file(s.root() / "ssl/fontdock.key", "\n"); },
       "private key format not supported", "private key file " + key},
      {"two keys",
       [](Service& s) {
         // The result is a file with the same key in it twice. It must be refused rather than read
         // as its first key.
         auto k = read_file(s.root() / "ssl/fontdock.key");
         write_file(s.root() / "ssl/fontdock.key", k + k);
       },
       "private key format not supported", "private key file " + key},
      {"other key",
       [](Service& s) {
         // The new key is well formed by itself, so reading it succeeds; only the comparison with
         // the certificate can fail. That is why this message names both files.
         sh("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " +
            quote((s.root() / "ssl/fontdock.key").string()) + " 2>/dev/null");
       },
       "get tls certification failed: ", "private key file " + key + " does not belong to certificate file " + crt},
      {"certificate not PEM",
       [](Service& s) {
         // The certificate itself is unchanged and still valid, but in binary DER form it has none
         // of the PEM markers that the service looks for.
         sh("openssl x509 -outform DER -in " + quote((s.root() / "ssl/fontdock.crt").string()) + " -out " +
            quote((s.root() / "ssl/fontdock.crt").string()));
       },
       "no PEM certificate in it", "certificate file " + crt},
      {"key in the certificate's place",
       [](Service& s) { fs::copy_file(s.root() / "ssl/fontdock.key", s.root() / "ssl/fontdock.crt",
                                      fs::copy_options::overwrite_existing); },
       "no PEM certificate in it", "certificate file " + crt},
      {"certificate in the key's place",
       [](Service& s) { fs::copy_file(s.root() / "ssl/fontdock.crt", s.root() / "ssl/fontdock.key",
                                      fs::copy_options::overwrite_existing); },
       "private key format not supported", "private key file " + key},
      {"broken certificate",
       [](Service& s) {
         // The markers are right and only the body is no base64, so this reaches the decoder,
         // unlike the cases where no certificate block is found at all.
         write_file(s.root() / "ssl/fontdock.crt", "-----BEGIN CERTIFICATE-----\n@@\n-----END CERTIFICATE-----\n");
       },
       "bad base64 decode", "certificate file " + crt},
  };
  for (const auto& c : cases) {
    Service s;
    s.make_tls();
    c.spoil(s);
    // Both ports are passed explicitly and are this Service's own, so the credentials are what
    // makes the start fail.
    EXPECT_EQ(s.run_to_end({"-p", std::to_string(s.http_port), "-s", std::to_string(s.https_port)}), 1) << c.name;
    auto log = s.log();
    auto err = log.find("[build_https_server] get tls certification failed: ");
    ASSERT_NE(err, std::string::npos) << c.name << log;
    // The search begins at the failure line, so text logged earlier cannot satisfy it.
    EXPECT_NE(log.find(c.text, err), std::string::npos) << c.name << log;
    EXPECT_NE(log.find("[run] Failed to start font server: get tls certification failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("listening https"), std::string::npos) << log;
    // One line on standard error, naming the file at fault.
    auto named = fmt::format(fmt::runtime(c.named), fmt::arg("crt", (s.root() / "ssl/fontdock.crt").string()),
                             fmt::arg("key", (s.root() / "ssl/fontdock.key").string()));
    auto line = s.err();
    EXPECT_TRUE(line.starts_with("fontdock: get tls certification failed: " + named + ": ")) << c.name << "\n" << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << c.name << "\n" << line;
    // The first newline must also be the last character, which proves that there is exactly one
    // line. Empty output fails at ends_with, before the subtraction is reached.
    EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
  }
}

// The HTTP server is started before the HTTPS one, so which of the two reports the clash depends
// on which port is taken. Both blocks expect the system's reason in the log and the same message,
// after the program's name, on standard error.
TEST(Ending, APortInUseEndsTheServiceWithAFailure) {
  {
    // HTTP port taken: the HTTPS server never starts.
    Service holder, s;
    // The holder stays alive to the end of the block, which keeps its port occupied while the
    // other service tries to bind it.
    holder.start();
    s.make_tls();
    EXPECT_EQ(s.run_to_end({"-p", std::to_string(holder.http_port), "-s", std::to_string(s.https_port)}), 1);
    auto log = s.log();
    // This line is expected although the port is taken, so it does not by itself show that a port
    // was bound.
    EXPECT_NE(log.find("[build_http_server] listening http on 127.0.0.1:" + std::to_string(holder.http_port)), std::string::npos);
    auto fail = "Failed to start HTTP server in port " + std::to_string(holder.http_port) + ": Address already in use";
    EXPECT_NE(log.find("[build_http_server] " + fail), std::string::npos) << log;
    EXPECT_NE(log.find("[run] Failed to start font server: " + fail), std::string::npos) << log;
    // The bare word also matches the name build_https_server, so its absence shows that the second
    // server was not even attempted.
    EXPECT_EQ(log.find("https"), std::string::npos) << log;
    EXPECT_EQ(s.err(), "fontdock: " + fail + "\n");
  }
  {
    // One port for both: the HTTP server takes it, the HTTPS server fails.
    Service s;
    s.make_tls();
    auto port = std::to_string(s.http_port);
    // Nobody else holds the port here: the service collides with itself, and the message must name
    // HTTPS.
    EXPECT_EQ(s.run_to_end({"-p", port, "-s", port}), 1);
    EXPECT_NE(s.log().find("[run] Failed to start font server: Failed to start HTTPS server in port " + port +
                           ": Address already in use"),
              std::string::npos)
        << s.log();
    EXPECT_EQ(s.err(), "fontdock: Failed to start HTTPS server in port " + port + ": Address already in use\n");
  }
}

// What a data root holds: every path under it with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory walk took.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    // Directories and other non-regular entries count as size 0, since file_size has no portable
    // meaning for them. The error_code overloads keep an entry that vanishes between listing and
    // query from throwing.
    auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
    out[fs::relative(e.path(), root).string()] = {size, e.last_write_time(ec)};
  }
  return out;
}

// The second service must stop at the lock on the data root, before the log, the catalogue or a
// port is touched. The first must have finished its start-up work before the snapshot, or its own
// writes would look like damage done by the second.
TEST(Ending, ASecondServiceOnTheSameDataRootStopsBeforeWritingAnything) {
  Service first;
  fs::create_directories(first.root() / "mac/Library/Fonts");
  // One font in the scanned folder gives the catalogue something to record.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", first.root() / "mac/Library/Fonts/DejaVuSans.ttf");
  first.start();
  // Waits up to 6000 times 10 ms, about a minute, for the catalogue to appear. The loop can also
  // end by running out, hence the ASSERT after it.
  for (int i = 0; i < 6000 && !fs::exists(first.root() / "fontsInfo/fontInfo.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(first.root() / "fontsInfo/fontInfo.json"));
  // Started as a second `make run` would be: same folders, same ports.
  Service second;
  // The data root is the parent of the working directory, so sharing this folder is what makes
  // both services claim the same root.
  second.set_workdir(first.workdir());
  second.setenv("FONTDOCK_MAC_ROOT", (first.root() / "mac").string());
  second.make_tls();
  // Taken after make_tls, so that the files the test itself prepares are not counted as changes.
  auto before = snapshot(first.root());
  // These ports are in use by the first service as well. Since the expected message speaks of the
  // data root and not of an address in use, the lock has to be checked before any port is bound.
  const std::vector<std::string> ports = {"-p", std::to_string(first.http_port), "-s",
                                          std::to_string(first.https_port)};
  EXPECT_EQ(second.run_to_end(ports), 1);
  EXPECT_EQ(second.err(), "fontdock: another fontdock runs on the data root " + first.root().string() +
                              "; this one stopped before writing anything\n");
  // The comparison covers size and modification time, so a rewrite with the same content is
  // noticed too. The request to the first service comes only afterwards, as handling it could
  // write to files under the root.
  EXPECT_TRUE(snapshot(first.root()) == before) << "the running service's files were touched:\n" << first.log();
  EXPECT_EQ(first.code(first.http("/current-version")), "200");

  // The lock goes with its process, however it ends.
  first.stop();
  // The same Service that was refused now starts on the same root, so the first must have left no
  // lock behind that blocks it.
  second.start();
  EXPECT_EQ(second.code(second.http("/current-version")), "200");
}

// The log once the start-up scan has saved the catalogue, or found it cannot
// (at most `seconds` later).
std::string log_after_the_scan(const Service& s, int seconds) {
  // A steady clock is used so that a change of the system time cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (s.log().find("[save_fonts_local] fontInfo.json ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After a timeout the log is returned as far as it got, and the caller's own expectations then
  // fail with it in their message.
  return s.log();
}

// The user's config.json, once it does not read strictly, stays as it is:
// what a lenient reading finds in it is used, each key on its own, and the
// catalogue is read again from every font only when its version mark cannot
// be told.
TEST(Startup, AConfigThatDoesNotReadStaysAndWhatCanBeReadOfItIsUsed) {
  // Each case runs the service twice on one root. The first run, with a good config, saves a
  // catalogue of two fonts: one from the Mac folder and one from the custom folder. Then the
  // config is spoiled, and the second run shows which keys were still read: the custom font is
  // listed only if custom_paths was, and the catalogue is reused only if cache_version was.
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const std::string& good)> spoil;
    std::string why;   // in the ERROR line; {volume}: the folder a link leads into
    std::string then;  // what follows "not written over; " there, up to {custom}
    bool custom;       // the custom folder was read
  };
  // Expected when every key could be recovered. The values are those of the good config below and
  // differ from the defaults listed in the next text, so a default cannot pass for a value that
  // was read.
  const std::string all = "used from it: cache_version \"1.0.5\", custom_paths [\"{custom}\"], font_cache_count 5, "
                          "font_cache_size 1073741824, upload_limit_size 1048576\n";
  const std::string none =
      "nothing read from it: cache_version (default \"1\"), custom_paths (default []), font_cache_count (no upload "
      "is evicted for their number), font_cache_size (no upload is evicted for their size), upload_limit_size "
      "(default 104857600)\n";
  const std::vector<Case> cases = {
      {"a stray comma",
       [](const fs::path& file, const std::string& good) {
         write_file(file, std::string(good).insert(good.rfind('\n'), ","));
       },
       "syntax error at line 12 column 1", all, true},
      {"a comment",
       [](const fs::path& file, const std::string& good) {
         write_file(file, std::string(good).insert(1, "\n  // fonts of the studio"));
       },
       "syntax error at line 2 column 3", all, true},
      {"a byte-order mark",
       [](const fs::path& file, const std::string& good) { write_file(file, "\xEF\xBB\xBF" + good); },
       "it begins with a byte-order mark", all, true},
      {"UTF-16 as a Windows editor writes it",
       [](const fs::path& file, const std::string& good) {
         // The two bytes in front are the little-endian byte-order mark, which iconv does not
         // write for UTF-16LE. printf with '%s' passes the text on without interpreting it or
         // adding a newline.
         write_file(file, "\xFF\xFE" + sh("printf '%s' " + quote(good) + " | iconv -t UTF-16LE").out);
       },
       "it is UTF-16 text, not UTF-8", all, true},
      {"a wrong type",
       [](const fs::path& file, const std::string& good) {
         std::string text = good;
         // Only this value changes, and the file stays valid JSON. The key, colon and indentation
         // take 23 columns and the quoted text 7 more, so the reported column 30 is the closing
         // quote. The other four keys keep their values and this one falls back to 104857600,
         // which is 100 MiB.
         write_file(file, text.replace(text.find("1048576"), 7, "\"1 MiB\""));
       },
       "invalid type: string \"1 MiB\", expected u64 at line 11 column 30",
       "used from it: cache_version \"1.0.5\", custom_paths [\"{custom}\"], font_cache_count 5, font_cache_size "
       "1073741824; not read from it: upload_limit_size (default 104857600)\n",
       true},
      {"not JSON", [](const fs::path& file, const std::string&) { write_file(file, "custom_paths = /Fonts\n"); },
       "syntax error at line 1 column 1", none, false},
      {"a folder in its place",
       [](const fs::path& file, const std::string&) {
         fs::remove(file);
         fs::create_directory(file);
       },
       "Is a directory (os error 21)", none, false},
      // A volume mounted without the file; one not mounted at all is the same.
      {"a link to a volume that does not hold it",
       [](const fs::path& file, const std::string&) {
         // The link's folder exists but the target does not, so the link dangles. A service that
         // wrote a default config through it would create volume/config.json, which is checked for
         // at the end.
         fs::remove(file);
         fs::create_directories(file.parent_path().parent_path() / "volume");
         fs::create_symlink(file.parent_path().parent_path() / "volume/config.json", file);
       },
       "it links to {volume}/config.json, which cannot be reached: No such file or directory (os error 2)", none,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s;
    const fs::path fonts = s.root() / "mac/Library/Fonts";
    const fs::path custom = s.root() / "custom";
    fs::create_directories(fonts);
    fs::create_directories(custom);
    fs::copy_file(dejavu / "DejaVuSans.ttf", fonts / "DejaVuSans.ttf");
    fs::copy_file(dejavu / "DejaVuSerif-Bold.ttf", custom / "DejaVuSerif-Bold.ttf");
    const fs::path file = s.root() / "fontsInfo/config.json";
    const std::string good = "{\n  \"cache_version\": \"1.0.5\",\n  \"custom_paths\": [\n    {\n      \"path\": \"" +
                             custom.string() + "\",\n      \"tag\": \"mine\"\n    }\n  ],\n  \"font_cache_count\": 5,"
                             "\n  \"font_cache_size\": 1073741824,\n  \"upload_limit_size\": 1048576\n}";
    write_file(file, good);
    const auto scanned = [&] { return log_after_the_scan(s, 60); };
    s.start();
    // Both fonts must be in the catalogue before the config is spoiled, or the second run would
    // have nothing to reuse and its counts would mean nothing.
    ASSERT_NE(scanned().find("[initial_fonts_local] Number of local fonts: 2\n"), std::string::npos) << s.log();
    s.stop();

    c.spoil(file, good);
    // symlink_status looks at the entry itself and does not follow it, so the dangling link is
    // recorded as a link. Only a regular file has content to keep for the later comparison.
    const auto type = fs::symlink_status(file).type();
    const std::string spoiled = type == fs::file_type::regular ? read_file(file) : "";
    s.start();
    const std::string log = scanned();

    // Fills in the paths of this case. fmt ignores named arguments that a text does not use, so
    // one helper serves both fields.
    const auto named = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("volume", (s.root() / "volume").string()),
                         fmt::arg("custom", custom.string()));
    };
    const std::string line = "ERROR vellox_service_core::server::config: [init_config] Failed to read " +
                             file.string() + ": " + named(c.why) + "; left as it is and not written over; " +
                             named(c.then);
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The first and the last match are the same only if the text occurs once. The check before it
    // has already shown that it does occur.
    EXPECT_EQ(log.find("ERROR vellox_service_core::server::config"), log.rfind("ERROR vellox_service_core::server::config"))
        << "one line\n" << log;
    // The user's file as it was, and nothing beside it or through its link.
    EXPECT_EQ(fs::symlink_status(file).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_TRUE(read_file(file) == spoiled);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.root() / "fontsInfo")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // An exact list, so a backup copy or a leftover temporary file beside the config would fail
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "fontInfo.json"}));
    // Checked in every case, though only the link case could bring this file about.
    EXPECT_FALSE(fs::exists(s.root() / "volume/config.json"));

    EXPECT_NE(log.find(std::string("[initial_fonts_local] Number of local fonts: ") + (c.custom ? "2" : "1") + "\n"),
              std::string::npos)
        << log;
    const auto listed = sh("curl -s " + quote(s.http("/local-fonts"))).out;
    EXPECT_NE(listed.find("DejaVuSans.ttf"), std::string::npos) << listed;
    // The served list must agree with the log: the custom font is there exactly when its folder
    // was still known.
    EXPECT_EQ(listed.find("DejaVuSerif-Bold.ttf") != std::string::npos, c.custom) << listed;
    // The fonts are read again only when the version mark was not read.
    EXPECT_EQ(log.find("Old version: 1, new version: 1.0.5 mismatch, regenerating fontInfo.json") != std::string::npos,
              !c.custom)
        << log;
    // With the version mark read, the saved catalogue answers for both fonts and 0 are left to
    // read. Without it, the catalogue is built anew, but the custom folder is unknown too, so only
    // DejaVuSans.ttf is left: 1.
    EXPECT_NE(log.find(std::string("[initial_fonts_local] unresolved_font_paths length ") + (c.custom ? "0" : "1") +
                       "\n"),
              std::string::npos)
        << log;
  }
}

// No start waits on something that is no regular file in the place of one of
// the user's files: it is named in an ERROR line, never opened for reading,
// and nothing is written over it.
TEST(Startup, NoStartWaitsOnAFileThatIsNoRegularFile) {
  // Opening a FIFO for reading blocks until a writer comes, a socket file cannot be opened at all,
  // and a device such as /dev/zero never reaches its end. Each would hurt a plain read in its own
  // way.
  enum class Kind { fifo, socket, device };
  struct Case {
    std::string file;  // under the data root; "~" the home folder
    Kind kind;
    std::string why;
  };
  const std::string fifo = "it is a FIFO, not a regular file";
  const std::vector<Case> cases = {
      {"fontsInfo/config.json", Kind::fifo, fifo},
      {"~/.whitelist.conf", Kind::fifo, fifo},
      {"cacheFonts/cacheFontItems2.json", Kind::fifo, fifo},
      {"fontsInfo/fontInfo.json", Kind::fifo, fifo},
      {"fontsInfo/config.json", Kind::socket, "it is a socket, not a regular file"},
      // Reading it would never end.
      {"~/.whitelist.conf", Kind::device, "it is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.why);
    Service s;
    // Entries starting with "~/" go under the Service's home folder, with the first two characters
    // dropped; all others are relative to the data root.
    const fs::path file = c.file.starts_with("~/") ? s.mac_home() / c.file.substr(2) : s.root() / c.file;
    fs::create_directories(file.parent_path());
    switch (c.kind) {
      case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); break;
      case Kind::socket:
        // Binding a Unix socket creates its file, and the file stays when the short Python process
        // ends without unlinking it. The path is passed as an argument, so it needs no quoting
        // inside the script.
        ASSERT_EQ(sh("/usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " +
                     quote(file.string()))
                      .status,
                  0);
        break;
      // A link to the device is used because making a device node needs special rights. The
      // expected reason speaks of a character device, so the service has to judge what the link
      // leads to.
      case Kind::device: fs::create_symlink("/dev/zero", file); break;
    }
    // For the device case this is the type of the link, so the last check also notices if the link
    // is replaced by a file.
    const auto type = fs::symlink_status(file).type();
    s.launch();
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer != "200" && std::chrono::steady_clock::now() < deadline) {
      // The -m 1 limits each request to a second, so a server that accepts but does not answer
      // cannot hold the loop much beyond its ten seconds.
      answer = s.code("-m 1 " + s.http("/current-version"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, "200");
    const std::string logged = log_after_the_scan(s, 10);
    // The search starts at the closing bracket because the function named in front of it may
    // differ between the files. What follows the last semicolon is left open for the same reason.
    EXPECT_NE(logged.find("] Failed to read " + file.string() + ": " + c.why + "; left as it is and not written over; "),
              std::string::npos)
        << logged;
    EXPECT_EQ(fs::symlink_status(file).type(), type);
  }
}

}  // namespace
}  // namespace fontdock::e2e
