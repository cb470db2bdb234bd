// The allowed-origins routes, their file in the home folder and the settings page.
#include "server/utils/atomic_file.hpp"
#include "tests/src/service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

namespace fontdock::e2e {
namespace {

// Drives the real service over HTTP with curl and checks its list of allowed origins from three
// sides: the JSON that the routes answer, the status that /current-version gives to an Origin
// header, and the lines of .whitelist.conf. Tests on the Settings fixture begin with a running
// service and no such file. The others build their own Service, because a file, link, folder or
// environment must be in place before start() or must change while the service runs. The built-in
// origins below are let in without being listed, so they belong to what the file is expected to
// hold and never to what a listing is.
const std::set<std::string> kBuiltIn = {"https://vellox.design", "https://www.vellox.design",
                                        "https://app.vellox.design", "https://beta.vellox.design"};

class Settings : public ::testing::Test {
 protected:
  // A fatal failure inside start() counts for SetUp, so googletest skips the test body. In the
  // plain tests that call start() themselves, the same failure only returns from start() and the
  // body goes on.
  void SetUp() override { s.start(); }

  // POSTs a form with one text field (value taken verbatim from a file).
  std::string post(const std::string& route, const std::string& field, const std::string& value,
                   const std::string& extra = "") {
    // The counter gives each post a file of its own, field-0, field-1 and so on, beside the data
    // folders and outside the home folder, whose content some tests list.
    auto f = s.root() / ("field-" + std::to_string(n_++));
    write_file(f, value);
    // With "=<" curl sends the file's content as a plain text field, where "=@" would send it as
    // an upload with a file name. Going through a file keeps line ends, leading blanks and quotes
    // out of the shell's reach. `extra` reaches the shell as it is, so the caller does its
    // quoting.
    return sh("curl -s " + extra + " -F " + quote(field + "=<" + f.string()) + " " + s.http(route)).out;
  }
  std::string list() { return sh("curl -s " + s.http("/get-white-list")).out; }
  fs::path file() { return s.mac_home() / ".whitelist.conf"; }
  // A set forgets order and repeats, so tests that care about doubled lines use a multiset
  // instead. Only "\n" ends a line here: a "\r" left in the file would stay in the line and break
  // the comparison. A missing file reads as empty and gives an empty set.
  std::set<std::string> file_lines() {
    std::set<std::string> lines;
    std::string text = read_file(file()), line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.insert(line);
    return lines;
  }

  Service s;
  int n_ = 0;
};

// Takes its set by value, so the caller's set stays as it was and can serve again for a listing,
// where the built-in origins must not appear.
std::set<std::string> with_built_in(std::set<std::string> extra) {
  extra.insert(kBuiltIn.begin(), kBuiltIn.end());
  return extra;
}

// One form field posted to a route of a running service: "<code> <body>".
std::string post_field(const Service& s, const std::string& route, const std::string& field, const std::string& value) {
  // One file name serves every call and is overwritten each time, which works because sh() hands
  // back curl's output before the next call begins. The status follows the body after a space, so
  // a saved change reads like {"whiteList":[]} 200. That is why callers test for an ending of "}
  // 200", which proves a JSON answer and its status at once.
  auto f = s.root() / "field";
  write_file(f, value);
  return sh("curl -s -w ' %{http_code}' -F " + quote(field + "=<" + f.string()) + " " + s.http(route)).out;
}

// The origins a service allows, as listed.
std::set<std::string> listed(const Service& s) {
  std::set<std::string> out;
  // An answer that is not JSON, or has no "whiteList" array, throws here and so fails the test.
  // The set makes the comparison independent of the order in which the service lists its origins.
  auto v = boost::json::parse(sh("curl -s " + s.http("/get-white-list")).out);
  for (const auto& h : v.at("whiteList").as_array()) out.insert(std::string(h.as_string()));
  return out;
}

// Asks the cross-origin check itself, not the listing: the answer is the text "200" for an origin
// that is let in and "403" for one that is not.
std::string allowed(const Service& s, const std::string& origin) {
  return s.code("-H " + quote("Origin: " + origin) + " " + s.http("/current-version"));
}

// Lines that the form and the file accept, and the origin each is stored as.
const std::vector<std::pair<std::string, std::string>> kGood = {
    {"https://a.example", "https://a.example"},
    {"HTTPS://A.Example", "https://a.example"},
    {"https://b.example:443", "https://b.example"},
    {"http://b.example:80/", "http://b.example"},
    {"http://b.example:443", "http://b.example:443"},
    {"https://c.example:08443", "https://c.example:8443"},
    {"https://d.example:", "https://d.example"},
    {"http://127.0.0.1:26062", "http://127.0.0.1:26062"},
    {"http://localhost:3000", "http://localhost:3000"},
    {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080"},
    {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]"},
    {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
    {"wss://W.Example:443", "wss://w.example"},
    {"ftp://e.example:21", "ftp://e.example"},
    // Extensions and apps' web views send origins of their own schemes;
    // browsers differ on the case of such hosts, so it is kept.
    {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
    {"Chrome-Extension://ponmlkjihgfedcbaponmlkjihgfedcba/", "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba"},
    {"moz-extension://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "moz-extension://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
    {"safari-web-extension://0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
     "safari-web-extension://0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
    {"vscode-webview://1f2k3v4l5a6bc", "vscode-webview://1f2k3v4l5a6bc"},
    {"app.tool+web://Local:0080", "app.tool+web://Local:80"},
    {"tauri://[0:0::1]", "tauri://[::1]"},
};
// Lines that the form refuses, with the reason it gives.
const std::vector<std::pair<std::string, std::string>> kBad = {
    {"null", "write the scheme and the host, like https://design.example.com"},
    {"*", "write the scheme and the host"},
    {"evil.test", "write the scheme and the host"},
    {"https://e.example/app", "remove everything after the host and port"},
    {"https://e.example?x=1", "remove everything after the host and port"},
    {"https://e.example#top", "remove everything after the host and port"},
    {"file:///tmp/page.html", "remove everything after the host and port"},
    {"chrome-extension://abc/page.html", "remove everything after the host and port"},
    {"chrome-extension://*", "\"*\" cannot stand in a host name"},
    {"moz-extension://:8080", "the host is missing"},
    {"2http://e.example", "a scheme begins with a letter"},
    {"my app://e.example", "a scheme begins with a letter"},
    {"https://user:pw@e.example", "an origin has no user name or password"},
    {"https://b\xC3\xBC" "cher.example", "write a host name outside ASCII in its \"xn--\" form"},
    {"https://*.example", "\"*\" cannot stand in a host name"},
    {"https://e .example", "\" \" cannot stand in a host name"},
    {"https://e.example:65536", "the port must be a number from 0 to 65535"},
    {"https://e.example:80a", "the port must be a number from 0 to 65535"},
    {"http://127.1", "write an IPv4 address as four decimal numbers"},
    {"http://0x7f.0.0.1", "write an IPv4 address as four decimal numbers"},
    {"https://:443", "the host is missing"},
    {"http://[::1", "the IPv6 address has no closing"},
    {"http://[::g]", "the IPv6 address between"},
};

TEST_F(Settings, FirstAdditionCreatesTheFileWithTheBuiltInOrigins) {
  // An empty list does not mean that nothing is allowed: the built-in origins are left out of it.
  // The file comes into being with the first save, not at start.
  EXPECT_EQ(list(), R"({"whiteList":[]})");
  EXPECT_FALSE(fs::exists(file()));
  // The value mixes a trailing slash, blanks around an origin, "\r\n" line ends and an empty line,
  // and still yields two bare origins. Either order is accepted below because the listing promises
  // none.
  auto answer = post("/make-settings", "hosts", "https://b.example/\r\n   https://c.example  \r\n\r\n");
  EXPECT_TRUE(answer == R"({"whiteList":["https://b.example","https://c.example"]})" ||
              answer == R"({"whiteList":["https://c.example","https://b.example"]})")
      << answer;
  EXPECT_EQ(file_lines(), with_built_in({"https://b.example", "https://c.example"}));
  auto text = read_file(file());
  // Lines are separated, not ended, by a newline, so the last origin has none after it.
  EXPECT_FALSE(text.ends_with("\n"));
  // Written through a temporary file that does not stay behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.mac_home())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".whitelist.conf"});
}

// Three outcomes are told apart here. A "hosts" field of blanks only is a valid form that changes
// nothing and answers with the list. An empty or absent "hosts" field answers {"hosts":""}, and
// the field name is case-sensitive, so "Hosts" counts as absent. A line that is no origin answers
// with the reason.
TEST_F(Settings, MakeSettingsEdgeCases) {
  struct Case {
    std::string field, value, answer;
  };
  const std::vector<Case> cases = {
      {"hosts", "\n  \n\t\n", R"({"whiteList":[]})"},  // only blanks: nothing changes
      {"other", "https://x.example", R"({"hosts":""})"},
      {"hosts", "", R"({"hosts":""})"},
      {"Hosts", "https://x.example", R"({"hosts":""})"},
      // One slash only is dropped: the other is a path, and no origin has one.
      {"hosts", "https://d.example//",
       R"("https://d.example//" is not a web origin: remove everything after the host and port)"
       R"( (an origin has no path, query or fragment).)"},
  };
  // All cases run against the same service, so an origin stored by mistake in one of them would
  // show up in the list that is compared at the end.
  for (const auto& c : cases) EXPECT_EQ(post("/make-settings", c.field, c.value), c.answer) << c.value;
  EXPECT_EQ(post("/remove-host", "host", "https://d.example/"), R"({"whiteList":[]})");
  // A line that is just "/" is no origin either.
  EXPECT_EQ(post("/make-settings", "hosts", "/"),
            R"("/" is not a web origin: write the scheme and the host, like https://design.example.com.)");
  EXPECT_EQ(list(), R"({"whiteList":[]})");
}

TEST_F(Settings, RemoveHostMatchesExactly) {
  post("/make-settings", "hosts", "https://e.example");
  EXPECT_EQ(post("/remove-host", "host", "https://e.example/"), R"({"whiteList":["https://e.example"]})");
  EXPECT_EQ(post("/remove-host", "host", "https://none.example"), R"({"whiteList":["https://e.example"]})");
  EXPECT_EQ(post("/remove-host", "hostx", "https://e.example"), R"({"whiteList":["https://e.example"]})");
  EXPECT_EQ(post("/remove-host", "host", "https://e.example"), R"({"whiteList":[]})");
  // Taking out the last added origin leaves the file in place with the built-in ones, which the
  // first save had written.
  EXPECT_EQ(file_lines(), kBuiltIn);
  // A built-in origin can be removed from the file; it is never listed.
  EXPECT_EQ(post("/remove-host", "host", "https://vellox.design"), R"({"whiteList":[]})");
  // Only the file can show this removal, since the listing leaves built-in origins out both before
  // and after it.
  EXPECT_FALSE(file_lines().contains("https://vellox.design"));
}

TEST_F(Settings, FormsWithoutABoundaryAreRefused) {
  for (const auto& route : {"/make-settings", "/remove-host"}) {
    // The explicit header replaces the form type that curl would send with -d, so the request
    // carries no boundary. curl() includes the headers in its result, so an ending of blank line
    // plus message pins the whole body and not just its tail.
    auto r = s.curl("-H 'Content-Type: application/json' -d '{\"hosts\":\"x\"}' " + s.http(route));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nInvalid `boundary` for `multipart/form-data` request")) << r;
    EXPECT_NE(r.find("content-type: text/plain; charset=utf-8"), std::string::npos) << r;
  }
  // A form that breaks off counts as ended: no "hosts" text was found.
  auto r = sh("printf -- '--b\\r\\nContent-Disposition: form-data; name=\"hosts\"\\r\\n\\r\\nhttps://f.example' | "
              "curl -s -H 'Content-Type: multipart/form-data; boundary=b' --data-binary @- " + s.http("/make-settings"));
  EXPECT_EQ(r.out, R"({"hosts":""})");
}

TEST_F(Settings, AddedOriginsAreAllowedUntilRemoved) {
  const std::string origin = "https://g.example";
  // A lambda and not a value, because the same question is asked again after each change. The
  // route itself does not matter; it only has to pass through the cross-origin check.
  auto status = [&] { return s.code("-H 'Origin: " + origin + "' " + s.http("/current-version")); };
  EXPECT_EQ(status(), "403");
  // The settings page posts from the service's own origin.
  auto own = "-H 'Origin: http://127.0.0.1:" + std::to_string(s.http_port) + "'";
  // The port inside `own` must be read after start(), which may move to new ports when another
  // process took the first ones. With an outdated port the header would name a foreign origin.
  post("/make-settings", "hosts", origin, own);
  EXPECT_EQ(status(), "200");
  auto r = s.curl("-H 'Origin: " + origin + "' " + s.http("/current-version"));
  // The header must repeat the asking origin. Including "\r\n" in the search rules out a longer
  // value that merely begins with it.
  EXPECT_NE(r.find("access-control-allow-origin: " + origin + "\r\n"), std::string::npos) << r;
  // A foreign page cannot change the list.
  EXPECT_EQ(post("/remove-host", "host", origin, "-H 'Origin: https://evil.example'"), "");
  // The empty answer above shows only that the request was turned away. That the origin still gets
  // in shows that the list was not touched.
  EXPECT_EQ(status(), "200");
  post("/remove-host", "host", origin, own);
  EXPECT_EQ(status(), "403");
}

TEST_F(Settings, OriginsAreStoredAsBrowsersSendThem) {
  std::string form;
  std::set<std::string> stored;
  for (const auto& [given, origin] : kGood) {
    form += given + "\n";
    stored.insert(origin);
  }
  auto answer = post("/make-settings", "hosts", form);
  std::set<std::string> listed;
  auto v = boost::json::parse(answer);
  for (const auto& h : v.at("whiteList").as_array()) listed.insert(std::string(h.as_string()));
  EXPECT_EQ(listed, stored) << answer;
  EXPECT_EQ(file_lines(), with_built_in(stored));

  // One form naming every bad line, each on a line of its own in the answer.
  form.clear();
  for (const auto& [given, reason] : kBad) form += given + "\n";
  auto f = s.root() / "bad-form";
  write_file(f, form);
  // Uses curl() and not post(), because the status line and the content type are checked too.
  auto r = s.curl("-F " + quote("hosts=<" + f.string()) + " " + s.http("/make-settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_NE(r.find("content-type: text/plain; charset=utf-8"), std::string::npos) << r;
  // The body begins four characters after the start of the "\r\n\r\n" that ends the headers.
  std::istringstream body(r.substr(r.find("\r\n\r\n") + 4));
  std::string line;
  for (const auto& [given, reason] : kBad) {
    // A fatal check, as without a line there is nothing left to compare. The answer must name the
    // bad lines in the order of the form. Only the beginning of each is compared, because a reason
    // can go on, for example with "(an origin has no path, query or fragment)".
    ASSERT_TRUE(std::getline(body, line)) << given;
    EXPECT_TRUE(line.starts_with("\"" + given + "\" is not a web origin: " + reason)) << line;
  }
  // A line too many would mean that something was reported twice or that an accepted line was
  // reported as well.
  EXPECT_FALSE(std::getline(body, line)) << line;
  EXPECT_EQ(file_lines(), with_built_in(stored));
}

TEST_F(Settings, ABadLineRefusesTheWholeFormAndNamesEveryBadLine) {
  // The line breaks stand inside the shell's single quotes and reach curl unchanged, so the form
  // has three lines, of which only the first is an origin.
  auto r = s.curl("-F " + quote("hosts=https://f.example\nnull\nhttps://g.example/x") + " " + s.http("/make-settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n\"null\" is not a web origin: write the scheme and the host, like "
                          "https://design.example.com.\n\"https://g.example/x\" is not a web origin: remove "
                          "everything after the host and port (an origin has no path, query or fragment)."))
      << r;
  EXPECT_EQ(list(), R"({"whiteList":[]})");
  EXPECT_FALSE(fs::exists(file()));
  // A page in a sandboxed frame or a data: URL sends "null", which stays refused.
  EXPECT_EQ(s.code("-H 'Origin: null' " + s.http("/current-version")), "403");
}

// A file that an older version stored: origins of every scheme are honoured;
// lines that are no origins let no page in, and no save takes them out.
TEST(SettingsFile, StoredOriginsOfAnySchemeAreHonouredAndOtherLinesStayInTheFile) {
  Service s;
  const fs::path file = s.mac_home() / ".whitelist.conf";
  const std::string extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const std::string webview = "vscode-webview://1f2k3v4l5a6bc";
  // The file mixes what must be honoured with what must only be kept. "null" stands in it twice,
  // at the top and as a last line without a newline; one origin has capitals and a default port;
  // one refused line ends in "\r\n".
  write_file(file, "null\n*\nHTTPS://M.Example:443\nevil.test\n" + extension + "\nhttps://n.example/path\r\n" + webview +
                       "\nnull");
  s.start();
  EXPECT_EQ(listed(s), (std::set<std::string>{"https://m.example", extension, webview}));
  EXPECT_EQ(s.code("-H 'Origin: null' " + s.http("/current-version")), "403");
  EXPECT_EQ(s.code("-H 'Origin: https://m.example' " + s.http("/current-version")), "200");
  auto r = s.curl("-H 'Origin: " + extension + "' " + s.http("/current-version"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("access-control-allow-origin: " + extension + "\r\n"), std::string::npos) << r;
  EXPECT_EQ(s.code("-H 'Origin: " + webview + "' " + s.http("/current-version")), "200");
  EXPECT_NE(s.log().find("WARN"), std::string::npos);
  // The warning names refused lines in the order of the file, each once although "null" occurs
  // twice, and without the "\r" that ended the last of them.
  EXPECT_NE(s.log().find("[WhiteList] Lines of \"" + file.string() +
                         "\" that are not origins allow nothing and stay in the file: [\"null\", \"*\", \"evil.test\", "
                         "\"https://n.example/path\"]"),
            std::string::npos)
      << s.log();

  // Changes rewrite the file with everything it held.
  const std::set<std::string> kept = {"null", "*", "evil.test", "https://n.example/path"};
  // A multiset, so that a line written twice by the save would be noticed.
  auto file_lines = [&] {
    std::multiset<std::string> out;
    std::istringstream text(read_file(file));
    for (std::string line; std::getline(text, line);) out.insert(line);
    return out;
  };
  // The expected file is the refused lines, once each, then the origins in force and the built-in
  // ones. The latter were not in the file the test wrote; the first save adds them.
  auto expected = [&](std::set<std::string> origins) {
    std::multiset<std::string> out(kept.begin(), kept.end());
    for (const auto& o : with_built_in(std::move(origins))) out.insert(o);
    return out;
  };
  EXPECT_TRUE(post_field(s, "/make-settings", "hosts", "moz-extension://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
                  .ends_with("} 200"));
  EXPECT_EQ(file_lines(), expected({"https://m.example", extension, webview,
                                    "moz-extension://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}));
  EXPECT_TRUE(post_field(s, "/remove-host", "host", extension).ends_with("} 200"));
  EXPECT_EQ(file_lines(), expected({"https://m.example", webview, "moz-extension://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}));
  EXPECT_EQ(s.code("-H 'Origin: " + extension + "' " + s.http("/current-version")), "403");
}

// Text in UTF-16 as iconv writes it.
std::string utf16(const std::string& text, const std::string& order) {
  // `order` is "LE" or "BE". With the byte order named, iconv writes no byte-order mark, so each
  // case decides for itself whether to put one in front. The format '%s' keeps printf from
  // interpreting backslashes or percent signs in the text.
  return sh("printf '%s' " + quote(text) + " | iconv -f UTF-8 -t UTF-16" + order).out;
}

// Every line that is an origin counts, whatever the other lines hold or the
// file's encoding is; the lines fontdock cannot use stay in the file, and the
// file stays in its encoding, so that an origin added on the settings page
// still lets its page in after any number of restarts.
TEST(SettingsFile, EveryOriginOfTheFileCountsWhateverItsOtherLinesAndItsEncoding) {
  const std::string comment = "# sites of the Caf\xC3\xA9 Lumi\xC3\xA8re";
  struct Case {
    const char* what;
    std::string bytes;     // the user's file
    std::string bom;       // which the file keeps
    std::string encoding;  // for iconv: the file's text as UTF-8
  };
  const std::string lines = "https://mine.example\r\n" + comment + "\r\nhttps://other.example/\r\n";
  // An empty `encoding` means that the bytes are compared as they are. The first case needs this:
  // its \xE9 and \xE8 are not valid UTF-8, so iconv could not convert them.
  const std::vector<Case> cases = {
      {"a Latin-1 comment line in UTF-8",
       "https://mine.example\n# sites of the Caf\xE9 Lumi\xE8re\nhttps://other.example/\n", "", ""},
      {"UTF-16 as a Windows editor writes it", "\xFF\xFE" + utf16(lines, "LE"), "\xFF\xFE", "UTF-16LE"},
      {"UTF-16, big-endian, without a byte-order mark", utf16(lines, "BE"), "", "UTF-16BE"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + lines, "\xEF\xBB\xBF", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s;
    const fs::path file = s.mac_home() / ".whitelist.conf";
    write_file(file, c.bytes);
    s.start();
    EXPECT_EQ(listed(s), (std::set<std::string>{"https://mine.example", "https://other.example"}));
    EXPECT_EQ(allowed(s, "https://mine.example"), "200");
    EXPECT_TRUE(post_field(s, "/make-settings", "hosts", "https://added.example").ends_with("} 200"));
    // The first restart reads what the save wrote. The second reads the file after a start has
    // already gone over it, so damage done merely by starting would show as well.
    for (int start = 0; start < 2; ++start) {
      s.stop();
      s.start();
      EXPECT_EQ(listed(s), (std::set<std::string>{"https://mine.example", "https://other.example",
                                                   "https://added.example"}));
      for (const auto& origin : {"https://mine.example", "https://other.example", "https://added.example"})
        EXPECT_EQ(allowed(s, origin), "200") << origin;
    }
    const std::string now = read_file(file);
    EXPECT_TRUE(now.starts_with(c.bom));
    const fs::path body = s.root() / "body";
    // The mark is cut off by its length, two bytes for UTF-16 and three for UTF-8, because iconv
    // with a named byte order would leave it as a character in front of the first line. Where no
    // mark is expected nothing is cut, and one added by the service would spoil the first line and
    // fail the comparison.
    write_file(body, now.substr(c.bom.size()));
    std::set<std::string> got;
    std::istringstream text(c.encoding.empty() ? read_file(body)
                                               : sh("iconv -f " + c.encoding + " -t UTF-8 " + quote(body.string())).out);
    for (std::string line; std::getline(text, line);) got.insert(line);
    // The comment line must come back in its own bytes in the Latin-1 case and as the same text in
    // the others. The "\r" of the original lines is gone by then, or none of the lines would
    // match.
    const std::string kept = c.encoding.empty() ? "# sites of the Caf\xE9 Lumi\xE8re" : comment;
    EXPECT_EQ(got, with_built_in({"https://mine.example", "https://other.example", "https://added.example", kept}));
  }
}

const std::string kMine = "https://mine.example\nhttps://other.example";

// A .whitelist.conf that cannot be read, how it is made so and mended.
struct Unreadable {
  const char* what;
  // `spoil` runs before the service starts and may also change how it is started. `mend` runs
  // while the service is up, so the service has to notice the repair without a restart.
  std::function<void(Service&, const fs::path& file)> spoil, mend;
  std::string why;  // {volume}: the folder a link leads into
  // The origins that the mended file brings in, without the one that the test adds afterwards. It
  // is empty where mending leaves no file at all.
  std::set<std::string> after_mending;
};

// A file that cannot be read is named at start; the built-in origins still
// work, no change is saved over it (the answer says why), and once it can be
// read, the next change takes its origins in.
void expect_named_and_not_written_over(const Unreadable& c) {
  SCOPED_TRACE(c.what);
  Service s;
  const fs::path file = s.mac_home() / ".whitelist.conf";
  c.spoil(s, file);
  // symlink_status looks at the link itself. With status, a link that leads nowhere would count as
  // not found, and the later check that it is still a link could not be made.
  const auto type = fs::symlink_status(file).type();
  s.start();
  // The text is known only at run time, so fmt needs it marked as such. Reasons that do not
  // mention {volume} come out unchanged, since an unused named argument is ignored.
  const std::string why = fmt::format(fmt::runtime(c.why), fmt::arg("volume", (s.root() / "volume").string()));
  EXPECT_NE(s.log().find("ERROR vellox_service_core::server::context::white_list: [WhiteList] Failed to read " +
                         file.string() + ": " + why + "; left as it is and not written over; only the built-in "
                         "origins are allowed, and no change is saved until it can be read\n"),
            std::string::npos)
      << s.log();
  EXPECT_EQ(allowed(s, "https://vellox.design"), "200");
  EXPECT_EQ(allowed(s, "https://mine.example"), "403");
  const std::string refused =
      "The list was not saved: " + file.string() + " could not be read (" + why + ") and is not written over. 500";
  EXPECT_EQ(post_field(s, "/make-settings", "hosts", "https://added.example"), refused);
  // Removing a built-in origin is refused as well, because it too would rewrite the file from a
  // list that lacks the user's lines.
  EXPECT_EQ(post_field(s, "/remove-host", "host", "https://vellox.design"), refused);
  EXPECT_EQ(allowed(s, "https://added.example"), "403");
  EXPECT_EQ(fs::symlink_status(file).type(), type);
  // The content can be compared only where the test process itself may read the file. As an
  // ordinary user it cannot once the mode is cleared, while root can. A folder or a link is
  // covered by the type check above.
  if (type == fs::file_type::regular && ::access(file.c_str(), R_OK) == 0) {
    EXPECT_EQ(read_file(file), kMine);
  }
  // Saving through the dangling link would have created its target, which must not happen while
  // the file is out of reach.
  EXPECT_FALSE(fs::exists(s.root() / "volume/whitelist"));

  c.mend(s, file);
  // The answer proves a save, and the listing below proves that the file was read again first: its
  // origins appear beside the added one although the service has run without them since its start.
  EXPECT_TRUE(post_field(s, "/make-settings", "hosts", "https://added.example").ends_with("} 200"));
  auto expected = c.after_mending;
  expected.insert("https://added.example");
  EXPECT_EQ(listed(s), expected);
  for (const auto& origin : expected) EXPECT_EQ(allowed(s, origin), "200") << origin;
  s.stop();
  s.start();
  EXPECT_EQ(listed(s), expected);
}

// As after an edit with sudo: root's, private, and fontdock runs as the user.
TEST(SettingsFile, AFileFontdockMayNotReadIsNamedAtStartAndNotWrittenOver) {
  // Root reads every file: then fontdock runs as nobody.
  const bool root = ::geteuid() == 0;
  // Tries setpriv on a harmless command first, so that a system that forbids the change of user
  // skips the test and does not fail it.
  if (root && sh("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null").status != 0)
    GTEST_SKIP() << "running as root, and setpriv cannot run fontdock as nobody here";
  expect_named_and_not_written_over(
      {"unreadable to fontdock",
       [root](Service& s, const fs::path& file) {
         write_file(file, kMine);
         if (root) {
           // The order matters. The TLS pair must exist before the recursive chown, or start()
           // would create it later as root's and the service could not read its key. The list file
           // is handed back to root only after that chown, which would otherwise undo it.
           s.make_tls();
           ASSERT_EQ(sh("chown -R 65534:65534 " + quote(s.root().string())).status, 0);
           ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
           // setpriv executes its command in place, so the process that the fixture waits for and
           // kills is still the service.
           s.wrap({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
         }
         // As root the file gets mode 0600 and is closed to user 65534. As an ordinary user the
         // service owns the file, so only a mode without any bits shuts it out. The repair sets
         // 0404, whose owner bit serves the one case and whose others bit serves the other. It
         // grants no writing, yet the next save succeeds because it replaces the file by a rename,
         // which needs rights on the folder only.
         fs::permissions(file, root ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
       },
       [](Service&, const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::others_read); },
       "Permission denied (os error 13)", {"https://mine.example", "https://other.example"}});
}

TEST(SettingsFile, AFolderOrALinkThatLeadsNowhereIsNamedAtStartAndNotWrittenOver) {
  // The folder is not empty, so it cannot be replaced like an empty one. Mending removes it
  // altogether, and the list then starts without any added origin. For the link, the parent folder
  // exists and only the target is missing, and mending creates the target and leaves the link
  // alone.
  const std::vector<Unreadable> cases = {
      {"a folder", [](Service&, const fs::path& file) { fs::create_directories(file / "inside"); },
       [](Service&, const fs::path& file) { fs::remove_all(file); }, "Is a directory (os error 21)", {}},
      // A volume mounted without the file.
      {"a link that leads nowhere",
       [](Service& s, const fs::path& file) {
         fs::create_directories(s.root() / "volume");
         fs::create_symlink(s.root() / "volume/whitelist", file);
       },
       [](Service& s, const fs::path&) { write_file(s.root() / "volume/whitelist", kMine); },
       "it links to {volume}/whitelist, which cannot be reached: No such file or directory (os error 2)",
       {"https://mine.example", "https://other.example"}},
  };
  for (const auto& c : cases) expect_named_and_not_written_over(c);
}

TEST(SettingsFile, LinesAreReadAtStart) {
  Service s;
  // Holds "\r\n" and "\n" line ends, an empty line, blanks around an origin, a built-in origin and
  // a repeated one. The listing must come down to two entries, h and i.
  write_file(s.mac_home() / ".whitelist.conf",
             "https://h.example\r\n\r\n  https://i.example \n https://vellox.design\nhttps://h.example");
  s.start();
  auto l = sh("curl -s " + s.http("/get-white-list")).out;
  EXPECT_TRUE(l == R"({"whiteList":["https://h.example","https://i.example"]})" ||
              l == R"({"whiteList":["https://i.example","https://h.example"]})")
      << l;
  EXPECT_EQ(s.code("-H 'Origin: https://i.example' " + s.http("/current-version")), "200");
}

// A line is read from the file as the form reads it: what the form accepts,
// the file honours (and a rewrite stores it as the form would); what the form
// refuses stays in the file as it was.
TEST(SettingsFile, EveryLineTheFormAcceptsIsHonouredFromTheFile) {
  Service s;
  const fs::path file = s.mac_home() / ".whitelist.conf";
  std::string text;
  std::set<std::string> stored;
  for (const auto& [given, origin] : kGood) {
    text += given + "\n";
    stored.insert(origin);
  }
  text += "https://trail.example/\n";  // as a page's address is copied
  stored.insert("https://trail.example");
  // Refused lines are expected word for word, with their inner blanks and capitals, and exactly
  // once each; hence the multiset.
  std::multiset<std::string> refused;
  for (const auto& [given, reason] : kBad) {
    text += given + "\n";
    refused.insert(given);
  }
  write_file(file, text);
  s.start();

  std::set<std::string> listed;
  const auto answer = boost::json::parse(sh("curl -s " + s.http("/get-white-list")).out);
  for (const auto& h : answer.at("whiteList").as_array()) listed.insert(std::string(h.as_string()));
  EXPECT_EQ(listed, stored);
  auto r = s.curl("-H 'Origin: https://trail.example' " + s.http("/current-version"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("access-control-allow-origin: https://trail.example\r\n"), std::string::npos) << r;
  // The warning about unusable lines is expected in this log too, so the check is that this one
  // origin is not among them.
  EXPECT_EQ(s.log().find("trail.example"), std::string::npos) << "not named as \"not an origin\"\n" << s.log();

  // Fatal, because the comparison below is about the rewritten file and says nothing if no save
  // took place.
  ASSERT_TRUE(post_field(s, "/make-settings", "hosts", "https://new.example").ends_with("} 200"));
  std::multiset<std::string> lines, expected = refused;
  std::istringstream now(read_file(file));
  for (std::string line; std::getline(now, line);) lines.insert(line);
  stored.insert("https://new.example");
  for (const auto& o : with_built_in(stored)) expected.insert(o);
  EXPECT_EQ(lines, expected);
}

TEST(SettingsFile, WithoutAHomeFolderTheListLivesInMemory) {
  Service s;
  // The variable is set in the service's process only. The test keeps its own PATH and can still
  // run curl and find.
  s.setenv("PATH", (s.root() / "tools").string());  // no shell for the console-user query
  s.start();
  auto f = s.root() / "value";
  write_file(f, "https://k.example");
  EXPECT_EQ(sh("curl -s -F " + quote("hosts=<" + f.string()) + " " + s.http("/make-settings")).out,
            R"({"whiteList":["https://k.example"]})");
  EXPECT_EQ(s.code("-H 'Origin: https://k.example' " + s.http("/current-version")), "200");
  EXPECT_EQ(sh("find " + quote(s.root().string()) + " -name .whitelist.conf").out, "");
}

TEST(SettingsFile, AWorkingDirectoryInAUserFolderNamesTheHome) {
  Service s;
  auto bob = s.root() / "mac/Users/bob";
  s.set_workdir(bob / "Apps/fontdock/bin");
  s.start();
  auto f = s.root() / "value";
  write_file(f, "https://l.example");
  sh("curl -s -F " + quote("hosts=<" + f.string()) + " " + s.http("/make-settings"));
  EXPECT_TRUE(fs::exists(bob / ".whitelist.conf"));
  EXPECT_FALSE(fs::exists(s.mac_home() / ".whitelist.conf"));  // the console user is not asked
  EXPECT_TRUE(fs::is_directory(bob / "Apps/fontdock/fontsInfo"));
}

// A directory iterator gives names in no fixed order, so they are sorted to be comparable with a
// literal list. It throws when the folder does not exist, which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsFile, AFailedSaveIsAnsweredAsAFailure) {
  Service s;
  // A folder where the file should be: no rename can replace it, also as root.
  const fs::path file = s.mac_home() / ".whitelist.conf";
  fs::create_directories(file);
  s.start();
  // The folder is there before the start, so what fails is the reading, and each save is then
  // refused for that reason. In the next test the folder appears only after a good start, and the
  // message is that of the failed write.
  const std::string error = file.string() + " could not be read (Is a directory (os error 21)) and is not written over";
  EXPECT_EQ(post_field(s, "/make-settings", "hosts", "https://m.example\nhttps://n.example"),
            "The list was not saved: " + error + ". 500");
  EXPECT_EQ(post_field(s, "/remove-host", "host", "https://m.example"), "The list was not saved: " + error + ". 500");
  const std::string line = "ERROR vellox_service_core::server::context::white_list: Failed to write to whitelist "
                           "config file: " + error + "\n";
  EXPECT_NE(s.log().find(line), std::string::npos) << s.log();
  EXPECT_EQ(names_in(s.mac_home()), std::vector<std::string>{".whitelist.conf"}) << "no temporary stays";
  // A route that has nothing to save still answers as before; nothing of the
  // failed forms is listed.
  EXPECT_EQ(post_field(s, "/remove-host", "other", "x"), R"({"whiteList":[]} 200)");
}

// What could not be stored is not in force: a failed save leaves the list as
// it was, for the cross-origin check as for the listing.
TEST(SettingsFile, AFailedSaveLeavesTheListInForceAsItWas) {
  Service s;
  const fs::path file = s.mac_home() / ".whitelist.conf";
  write_file(file, "https://kept.example");
  s.start();
  // From here on no save can replace the file.
  fs::remove(file);
  // The list was read at start and is held in memory, so swapping the file for a folder now breaks
  // only the saving.
  fs::create_directories(file);
  // One plain addition, one that mixes an origin already listed with a new one, and one removal.
  // After each of them the same state is expected, so the order of the three does not matter.
  const std::vector<std::array<std::string, 3>> changes = {
      {"/make-settings", "hosts", "https://new.example"},
      {"/make-settings", "hosts", "https://kept.example\nhttps://other.example"},
      {"/remove-host", "host", "https://kept.example"},
  };
  for (const auto& [route, field, value] : changes) {
    EXPECT_EQ(post_field(s, route, field, value),
              "The list was not saved: " + file.string() + ": Is a directory (os error 21). 500")
        << route << " " << value;
    EXPECT_EQ(sh("curl -s " + s.http("/get-white-list")).out, R"({"whiteList":["https://kept.example"]})") << value;
    EXPECT_EQ(allowed(s, "https://kept.example"), "200") << value;
    EXPECT_EQ(allowed(s, "https://new.example"), "403") << value;
    EXPECT_EQ(allowed(s, "https://other.example"), "403") << value;
  }
  // Once the file can be written again, a change is stored with what was in force.
  fs::remove(file);
  // The first character is enough to tell the JSON answer from the text of a refusal, and it
  // leaves the order of the origins open.
  EXPECT_EQ(post_field(s, "/make-settings", "hosts", "https://new.example").substr(0, 1), "{");
  std::set<std::string> lines;
  std::istringstream text(read_file(file));
  for (std::string line; std::getline(text, line);) lines.insert(line);
  EXPECT_EQ(lines, with_built_in({"https://kept.example", "https://new.example"}));
  EXPECT_EQ(allowed(s, "https://new.example"), "200");
}

TEST(SettingsFile, SavesKeepTheFileModeAndWriteThroughALink) {
  struct Case {
    const char* what;
    // Runs before the service starts and returns the place where the content really lies, which
    // for the links is not .whitelist.conf itself.
    std::function<fs::path(Service&)> prepare;  // the file that holds the list
  };
  const std::vector<Case> cases = {
      {"private file",
       [](Service& s) {
         write_file(s.mac_home() / ".whitelist.conf", "https://o.example");
         return s.mac_home() / ".whitelist.conf";
       }},
      {"link into a dotfiles folder",
       [](Service& s) {
         write_file(s.root() / "dotfiles/whitelist", "https://o.example");
         fs::create_symlink(s.root() / "dotfiles/whitelist", s.mac_home() / ".whitelist.conf");
         return s.root() / "dotfiles/whitelist";
       }},
      {"relative link",
       [](Service& s) {
         write_file(s.mac_home() / "dotfiles/whitelist", "https://o.example");
         // A relative target counts from the folder of the link, here the home folder, and not
         // from the service's working directory. Resolving it the wrong way would write the list
         // somewhere else.
         fs::create_symlink("dotfiles/whitelist", s.mac_home() / ".whitelist.conf");
         return s.mac_home() / "dotfiles/whitelist";
       }},
  };
  for (const auto& c : cases) {
    Service s;
    const fs::path real = c.prepare(s);
    // The mode is narrowed to 0600 before the start. A save that replaces the file by a new one
    // has to carry this mode over, or a private list would become readable to others.
    if (fs::exists(real)) fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    const auto mode = fs::exists(real) ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::unknown;
    s.start();
    EXPECT_TRUE(post_field(s, "/make-settings", "hosts", "https://p.example").ends_with("} 200")) << c.what;
    EXPECT_NE(read_file(real).find("https://p.example"), std::string::npos) << c.what;
    // Renaming a temporary file onto the link would replace the link by a regular file and leave
    // the real one outdated. In the first case there is no link, which the second half of the
    // condition allows.
    EXPECT_TRUE(fs::is_symlink(s.mac_home() / ".whitelist.conf") || real == s.mac_home() / ".whitelist.conf")
        << c.what << ": the link stays a link";
    if (mode != fs::perms::unknown) {
      EXPECT_EQ(fs::status(real).permissions(), mode) << c.what;
    }
    // Looks in the folder of the real file and uses the server's own test for temporary names, so
    // the check follows the naming if that changes.
    for (const auto& name : names_in(real.parent_path()))
      EXPECT_FALSE(utils::is_temp_file_name(name)) << c.what << ": " << name;
  }
}

TEST(Leftovers, OwnTemporariesGoAtStartAndOthersStay) {
  Service s;
  const fs::path home = s.mac_home();
  // What a killed run leaves: the names of earlier versions (one of which a
  // later process with the same pid would have collided with) and today's.
  const std::vector<std::string> ours = {".config.json.tmp.4242.0", "..whitelist.conf.tmp.4242.1",
                                         ".cacheFontItems2.json.tmp.4242.2", ".fontInfo.json.tmp.4242.3",
                                         ".svg-4242-4.tmp", ".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3",
                                         ".fontdock-0123456789abcdef.tmp"};
  // Near misses of the swept names: without pid and counter, with words where digits are expected,
  // cut short, or with something after the end. They may be a user's files and must stay in every
  // folder.
  const std::vector<std::string> others = {".whitelist.conf.tmp", ".fontdock-notes.tmp", ".svg-old.tmp",
                                           ".upload-0b1c", ".config.json.tmp.4242.0.bak"};
  // Each folder loses only the forms that our writes used there.
  const std::vector<std::pair<fs::path, std::set<std::string>>> folders = {
      {s.root() / "fontsInfo", {ours[0], ours[3], ours[6]}},
      {s.root() / "cacheFonts", {ours[2], ours[5], ours[6]}},
      {s.root() / "pathSvg", {ours[4], ours[6]}},
      {home, {ours[1], ours[6]}},
  };
  // Every name is put into every folder, so the test also shows where a name must survive:
  // ".svg-4242-4.tmp" goes from pathSvg but stays in fontsInfo. Only ours[6], the form in use
  // today, goes from all four.
  for (const auto& [dir, swept] : folders)
    for (const auto& names : {ours, others})
      for (const auto& name : names) write_file(dir / name, "x");
  write_file(home / ".whitelist.conf", "https://q.example");
  s.start();
  for (const auto& [dir, swept] : folders) {
    auto names = names_in(dir);
    // Each name must be there exactly once or not at all, according to the set of its folder.
    for (const auto& names_written : {ours, others})
      for (const auto& name : names_written)
        EXPECT_EQ(std::count(names.begin(), names.end(), name), swept.contains(name) ? 0 : 1) << dir / name;
  }
  // Saves go through as usual.
  EXPECT_EQ(post_field(s, "/make-settings", "hosts", "https://r.example").substr(0, 1), "{");
  EXPECT_NE(read_file(home / ".whitelist.conf").find("https://r.example"), std::string::npos);
  write_file(s.root() / "font.bin", "bytes");
  // An upload is tried as well, so that a sweep that harmed the font folders would be noticed.
  EXPECT_EQ(sh("curl -s -F key=k -F " + quote("font=@" + (s.root() / "font.bin").string()) + " " +
               s.http("/upload-font")).out,
            R"({"code":0,"status":"success","message":""})");
}

TEST(SettingsPage, ServedFromTheWorkingDirectory) {
  Service s;
  // Holds bytes that are not valid UTF-8 and a control character, so any conversion or check of
  // the text on its way out would change the answer.
  const std::string page = "<html>\xff\xfe not checked \x01</html>\n";
  write_file(s.workdir() / "assets" / "settings-page.html", page);
  s.start();
  auto r = s.curl(s.http("/settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("content-type: text/html\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + page)) << r;
  // Removed while the service runs: the page is read for each request and not kept from the start.
  // Without it the answer is a 400 with an empty body.
  fs::remove(s.workdir() / "assets" / "settings-page.html");
  r = s.curl(s.http("/settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
}

TEST(SettingsPage, NoOtherSiteMayFrameIt) {
  Service s;
  write_file(s.workdir() / "assets" / "settings-page.html", "<html></html>");
  s.start();
  // Both servers are asked, the second over HTTP/2. Its certificate is self-signed, hence -k. The
  // status lines differ, "HTTP/1.1 200" and "HTTP/2 200", so the check below looks only for "
  // 200".
  for (const auto& url : {s.http("/settings"), "-k --http2 " + s.https("/settings")}) {
    auto r = s.curl(url);
    EXPECT_NE(r.find(" 200"), std::string::npos) << r;
    EXPECT_NE(r.find("content-security-policy: frame-ancestors 'none'\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("x-frame-options: DENY\r\n"), std::string::npos) << r;
  }
}

TEST(SettingsPage, TheShippedPageTellsWhatItIsAndWhatIsAlwaysAllowed) {
  Service s;
  fs::create_directories(s.workdir() / "assets");
  // The working directory of the fixture has no assets, so the page from the source tree is copied
  // in before it is requested.
  fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "assets/settings-page.html", s.workdir() / "assets/settings-page.html");
  s.start();
  auto page = sh("curl -s " + s.http("/settings")).out;
  // Ties the page to the set at the top: an origin added there without a mention on the page fails
  // here. The page's script is not run; these checks search its source text.
  for (const auto& origin : kBuiltIn) EXPECT_NE(page.find("<code>" + origin + "</code>"), std::string::npos) << origin;
  for (const char* text : {"always allowed and are not listed here", "fontdock, the local font service",
                           "location.origin", "'Added '", "No other origins have been added."})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace fontdock::e2e
