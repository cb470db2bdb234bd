// The upload cache through the running service: POST /upload-font with real
// curl forms, GET /cache-fonts, the use count of GET /font-file, eviction by
// the configured limits and the start-up load of cacheFontItems2.json.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "server/utils/atomic_file.hpp"
#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

namespace json = boost::json;

// Runs a real font service as a separate process and checks its upload cache from outside: through
// curl, through the files it leaves in the cache folder, and through its log. The fixture writes
// the configuration before a test starts the service, and its helpers send requests, read the
// listing and read the record file. The helpers go through one pointer to the current service, so
// a test that starts another service can aim them at it and must aim them back. Tests compare
// three views that have to agree: the listing held in memory, the record file on disk and the
// stored files beside it.
constexpr std::string_view kSuccess = R"({"code":0,"status":"success","message":""})";
// The 400 stands in the JSON only: a refused form is answered with HTTP status 200, so tests that
// expect this body still expect the code "200".
constexpr std::string_view kFailed = R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})";
// The order counts: the upload test compares this list with the members of a listed record in the
// order in which they arrive.
const std::vector<std::string> kMembers = {"key",      "fileType", "fileName",   "size",
                                           "filePath", "count",    "createTime", "createDate"};

// The status is kept as curl prints it, as text, so a request that got no answer shows "000"
// rather than a number to compare.
struct Answer {
  std::string code;
  std::string body;
};

class UploadCache : public ::testing::Test {
 protected:
  // Each test gets its own service, which stays stopped until the test calls start(), so folders
  // and configuration can be prepared first.
  Service s;
  // A test that points this at a local Service sets it back to &s before that Service goes out of
  // scope; otherwise the helpers would use a destroyed object.
  Service* on = &s;  // the service that the helpers below talk to

  // Derived from the working folder on each call, so after set_workdir(root/moved/bin) the cache
  // paths below follow to root/moved.
  fs::path data_root() const { return on->workdir().parent_path(); }
  fs::path cache_dir() const { return data_root() / "cacheFonts"; }
  fs::path cache_file() const { return cache_dir() / "cacheFontItems2.json"; }

  // The defaults are 20 uploads, 1 GiB of cache and 100 MiB per upload, roomy enough that tests
  // which don't set limits never meet one.
  void SetUp() override { write_config(20, 1073741824, 104857600); }

  // Tests call this before start(). `count` and `size` steer eviction, while `limit` is the
  // largest request body the service takes.
  void write_config(std::uint64_t count, std::uint64_t size, std::uint64_t limit) {
    write_file(data_root() / "fontsInfo/config.json",
               "{\"cache_version\":\"1.0.5\",\"custom_paths\":[],\"font_cache_count\":" + std::to_string(count) +
                   ",\"font_cache_size\":" + std::to_string(size) +
                   ",\"upload_limit_size\":" + std::to_string(limit) + "}");
  }

  // A file of `size` bytes whose content tells it apart.
  fs::path make_file(const std::string& name, std::size_t size) const {
    // The file goes under the root of `s` even when `on` points elsewhere, so a source file never
    // lands in another service's folders.
    auto p = s.root() / "src" / name;
    std::string bytes(size, '\0');
    // The factor 131 is odd, so the bytes run through 256 different values before they repeat. The
    // name shifts the start by its length and first letter: "one.ttf" begins at 49 + 111 = 160 and
    // "two.ttf" at 49 + 116 = 165. Names alike in both, such as "p0" and "p1", share the pattern
    // and need different sizes to differ.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + name.size() * 7 + name[0]) & 0xff);
    write_file(p, bytes);
    return p;
  }

  // The options reach the shell as they are, so a caller has to quote file names and values
  // itself.
  Answer request(const std::string& options, const std::string& path = "/upload-font") const {
    // The body goes to a file so that curl's standard output holds nothing but the status code.
    // The file is shared between calls, so requests sent in parallel can't use this helper.
    auto body = s.root() / "answer";
    auto r = sh("curl -s -o " + quote(body.string()) + " -w '%{http_code}' " + options + " " + quote(on->http(path)));
    return {r.out, read_file(body)};
  }

  // curl treats a value that begins with "@" or "<" as a file to read, so a key must not start
  // with either.
  Answer upload(const fs::path& file, const std::string& key) const {
    return request("-F " + quote("font=@" + file.string()) + " -F " + quote("key=" + key));
  }

  // A raw form body sent with the given content type.
  Answer post_form(const std::string& body, const std::string& content_type,
                   const std::string& extra = "") const {
    // The body travels through a file and --data-binary, which leaves CRLF pairs and bytes such as
    // 0xff as they are; a shell argument or plain -d could change them.
    auto p = s.root() / "form.bin";
    write_file(p, body);
    return request("-H " + quote("content-type: " + content_type) + " --data-binary @" + quote(p.string()) + " " +
                   extra);
  }

  json::array listing() const {
    auto a = request("", "/cache-fonts");
    // An EXPECT is used because an ASSERT can't return from a function with a result; after a
    // wrong status the test goes on to parse whatever came back.
    EXPECT_EQ(a.code, "200");
    return json::parse(a.body).as_array();
  }

  // Reads the disk anew on each call, so a test sees what a restarted service would find. The
  // members are keyed by the stored file's path, not by the upload key.
  json::object stored() const { return json::parse(read_file(cache_file())).as_object(); }

  // The names in the cache folder other than the cache file.
  std::set<std::string> cached_names() const {
    std::set<std::string> out;
    // The folder must exist, because the iterator throws otherwise. Temporary files and damaged
    // copies are counted too, which is how the tests notice leftovers.
    for (const auto& e : fs::directory_iterator(cache_dir()))
      if (e.path().filename() != "cacheFontItems2.json") out.insert(e.path().filename().string());
    return out;
  }

  // The unreadable record files that a start kept beside the record file.
  static std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    // The match is on the prefix alone, since the rest of the name is chosen by the service when
    // it sets the file aside.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("cacheFontItems2.json.damaged-")) out.push_back(e.path());
    return out;
  }

  // The result points into `records`, so the array has to outlive it. It is null when no record
  // has the key, and tests check that before they read from it.
  const json::object* by_key(const json::array& records, const std::string& key) const {
    for (const auto& r : records)
      if (r.as_object().at("key").as_string() == key) return &r.as_object();
    return nullptr;
  }
};

// Fonts to upload, and the name of an upload that a kill cut off before its record was saved.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
// Installed system fonts serve where a test wants real font data; the index in this list doubles
// as the number in the keys "k0" to "k3".
const std::vector<std::string> kFonts = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf",
                                         "DejaVuSansMono.ttf"};
// It has the form of the names the service gives to stored uploads, with "4" at index 14 and "a"
// at index 19. With another form the start-up sweep would pass it over.
const std::string kCutOff = "9f8e7d6c-5b4a-4321-a0b1-c2d3e4f5a6b7";

// Builds one part, without the closing delimiter, which the caller appends as "--" + boundary +
// "--\r\n". Each line in `headers` must end in CRLF itself, because the CRLF added after it is the
// blank line that separates the headers from the content.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& content,
                 const std::string& headers = "") {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" + headers + "\r\n" +
         content + "\r\n";
}

TEST_F(UploadCache, UploadIsListedStoredAndCountedWhenFetched) {
  s.start();
  auto font = make_file("a.ttf", 300000);
  auto a = upload(font, "page-key-1");
  ASSERT_EQ(a.code, "200");
  EXPECT_EQ(a.body, kSuccess);

  auto records = listing();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0].as_object();
  std::vector<std::string> members;
  for (const auto& m : r) members.emplace_back(m.key());
  // Compares the order as well as the names, because Boost.JSON keeps members in the order in
  // which they were parsed.
  EXPECT_EQ(members, kMembers);
  EXPECT_EQ(r.at("key").as_string(), "page-key-1");
  EXPECT_EQ(r.at("fileType").as_string(), "application/octet-stream");
  EXPECT_EQ(r.at("size").as_int64(), 300000);
  // A new record starts at 99999, and the fetches at the end of this test raise it to 100000 and
  // then 100001.
  EXPECT_EQ(r.at("count").as_int64(), 99999);
  const std::string name(r.at("fileName").as_string());
  const std::string path(r.at("filePath").as_string());
  // Thirty-two hexadecimal digits and four hyphens make 36 characters; there is no extension, so
  // the "a.ttf" of the upload does not show in the stored name.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name[14], '4') << "version 4";
  // The top two bits of this digit are 1 and 0, which leaves 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(name[19]), std::string::npos) << "variant 10";
  EXPECT_EQ(path, (cache_dir() / name).string());
  EXPECT_EQ(read_file(path), read_file(font));
  EXPECT_EQ(cached_names(), std::set<std::string>{name}) << "no temporary file stays";
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // createTime is in milliseconds, so the stamp may lie up to one minute from the test's own
  // clock.
  EXPECT_LE(std::abs(now - r.at("createTime").as_int64()), 60000);
  // Nineteen characters fit the form "2024-05-01 13:04:05": ten for the date, a space and eight
  // for the time.
  EXPECT_EQ(r.at("createDate").as_string().size(), 19u);

  auto file = stored();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.at(path).as_object(), r);
  // Parsing and serializing again gives the same bytes only when the file has no spaces or line
  // breaks between its tokens.
  EXPECT_EQ(json::serialize(file), read_file(cache_file())) << "compact";

  auto log = s.log();
  auto saved = log.find("[upload_fonts] Font file saved.");
  ASSERT_NE(saved, std::string::npos);
  // Each search starts where the one before it matched, so the lines must come in this order. A
  // miss gives npos, from which later searches miss too, so the one check on `where` covers the
  // whole chain.
  auto type = log.find("[upload_fonts] File type: application/octet-stream", saved);
  // The line labelled as the original name carries the generated name, not "a.ttf".
  auto original = log.find("[upload_fonts] Original file name: " + name, type);
  auto size = log.find("[upload_fonts] File size: 300000 bytes", original);
  auto where = log.find("[upload_fonts] File save path: " + path, size);
  EXPECT_NE(where, std::string::npos) << log;
  EXPECT_NE(log.find("[insert_font_cache] Adding cache record to font_cache_map: " + path), std::string::npos);

  // Each fetch counts once, in memory and in the file.
  for (int i = 1; i <= 2; ++i) {
    auto got = request("", "/font-file?path=" + path);
    EXPECT_EQ(got.code, "200");
    EXPECT_EQ(got.body, read_file(font));
    EXPECT_EQ(listing()[0].as_object().at("count").as_int64(), 99999 + i);
    // Nothing waits between the fetch and this read, so the new count has to be in the file by the
    // time the fetch has been answered.
    EXPECT_EQ(stored().at(path).as_object().at("count").as_int64(), 99999 + i);
  }
}

TEST_F(UploadCache, UploadsArriveWholeOverEveryProtocol) {
  s.start();
  // Covers HTTP/1.1 and HTTP/2, each in clear text and over TLS. curl needs -k because it would
  // otherwise check the test service's certificate.
  const std::vector<std::pair<std::string, std::string>> ways = {
      {"--http1.1", s.http("/upload-font")},
      {"--http2-prior-knowledge", s.http("/upload-font")},
      {"-k --http1.1", s.https("/upload-font")},
      {"-k --http2", s.https("/upload-font")},
  };
  for (std::size_t i = 0; i < ways.size(); ++i) {
    // Three MiB can't arrive in one piece, so the parts have to be joined correctly. The names
    // share one byte pattern, and the extra 17 bytes per round are what make the files differ.
    auto font = make_file(fmt::format("p{}", i), 3 * 1024 * 1024 + 17 * i);
    // The key is the last character of the option and the index, giving "10", "e1", "12" and "23".
    // The index keeps the keys apart, so no round replaces the upload of an earlier one.
    auto r = sh("curl -s " + ways[i].first + " -F key=" + ways[i].first.substr(ways[i].first.size() - 1) +
                std::to_string(i) + " -F " + quote("font=@" + font.string()) + " " + quote(ways[i].second));
    EXPECT_EQ(r.out, kSuccess) << ways[i].first;
    auto records = listing();
    auto* rec = by_key(records, ways[i].first.substr(ways[i].first.size() - 1) + std::to_string(i));
    ASSERT_TRUE(rec) << ways[i].first;
    EXPECT_EQ(read_file(std::string(rec->at("filePath").as_string())), read_file(font)) << ways[i].first;
  }
}

TEST_F(UploadCache, SameKeyReplacesTheEarlierUpload) {
  s.start();
  ASSERT_EQ(upload(make_file("one.ttf", 1000), "k").body, kSuccess);
  // An upload under another key stands by to show that the replacement removes the record with the
  // same key and leaves the rest.
  ASSERT_EQ(upload(make_file("other.ttf", 10), "other").body, kSuccess);
  auto first = cached_names();
  ASSERT_EQ(upload(make_file("two.ttf", 2000), "k").body, kSuccess);

  auto records = listing();
  ASSERT_EQ(records.size(), 2u);
  auto* k = by_key(records, "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->at("size").as_int64(), 2000);
  EXPECT_EQ(read_file(std::string(k->at("filePath").as_string())), read_file(s.root() / "src/two.ttf"));
  // Three uploads were stored but two files remain, so the file behind the first "k" went along
  // with its record.
  EXPECT_EQ(cached_names().size(), 2u) << "the replaced file is deleted";
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(UploadCache, FormsWithoutBothPartsAndBrokenBodies) {
  // With a limit of 65536 bytes, the 1000-byte font passes and the 204800-byte one does not, which
  // keeps the over-limit cases quick.
  write_config(20, 1073741824, 64 * 1024);
  s.start();
  auto font = make_file("f.ttf", 1000);
  auto big = make_file("big.ttf", 200 * 1024);
  const std::string b = "XyZzy";
  const std::string form = "multipart/form-data; boundary=" + b;
  struct Case {
    const char* what;
    // Kept as a function so that the request is sent inside the loop, and the folder check after
    // it concerns that one case.
    std::function<Answer()> send;
    std::string code;
    std::string body;
  };
  // The two over-limit cases end differently. A declared length is refused with 413 before the
  // body is read, and "Expect: 100-continue" makes curl wait for that answer instead of sending
  // on. A chunked body declares no length, so the limit is met midway and the form counts as
  // incomplete, answered with 200 and the failure text.
  std::vector<Case> cases = {
      {"font only", [&] { return request("-F " + quote("font=@" + font.string())); }, "200", std::string(kFailed)},
      {"key only", [&] { return request("-F key=k"); }, "200", std::string(kFailed)},
      {"names compared exactly",
       [&] { return request("-F " + quote("Font=@" + font.string()) + " -F KEY=k"); }, "200", std::string(kFailed)},
      {"part without a name",
       [&] { return post_form(part(b, "filename=\"x\"", "bytes") + part(b, "name=\"key\"", "k") + "--" + b + "--\r\n",
                              form); },
       "200", std::string(kFailed)},
      {"not multipart", [&] { return request("-H 'content-type: application/json' -d '{}'"); }, "400",
       "Invalid `boundary` for `multipart/form-data` request"},
      {"multipart without boundary", [&] { return post_form("x", "multipart/form-data"); }, "400",
       "Invalid `boundary` for `multipart/form-data` request"},
      {"not a form", [&] { return post_form("just some bytes", form); }, "200", std::string(kFailed)},
      {"cut off inside the font part",
       [&] { return post_form(part(b, "name=\"key\"", "k") + "--" + b + "\r\nContent-Disposition: form-data; "
                              "name=\"font\"\r\n\r\nhalf a font", form); },
       "200", std::string(kFailed)},
      {"declared length over the limit",
       [&] { return request("-H 'Expect: 100-continue' -F key=k -F " + quote("font=@" + big.string())); }, "413",
       "length limit exceeded"},
      {"streamed body over the limit",
       [&] { return request("-H 'Transfer-Encoding: chunked' -F key=k -F " + quote("font=@" + big.string())); },
       "200", std::string(kFailed)},
  };
  for (const auto& c : cases) {
    auto a = c.send();
    EXPECT_EQ(a.code, c.code) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_TRUE(cached_names().empty()) << c.what << ": nothing stays in the cache folder";
  }
  EXPECT_TRUE(listing().empty());
  // Refused forms leave no upload line in the log either; those lines belong to forms with both
  // parts.
  EXPECT_EQ(s.log().find("[upload_fonts]"), std::string::npos);
}

TEST_F(UploadCache, AnUploadGoesToDiskAsItArrivesAndACutOffOneLeavesNothing) {
  s.start();
  // At 1 MiB per second the 8 MiB would take about eight seconds, so the three-second limit ends
  // the transfer after roughly three MiB. The key is sent first, so the cut falls in the font
  // part.
  auto font = make_file("slow.ttf", 8 * 1024 * 1024);
  // The shell command runs in the background, and this file is how the test learns that curl has
  // ended.
  auto done = s.root() / "curl-ended";
  // The client sends slowly and gives up after three seconds, well inside the font part.
  sh("(curl -s -o /dev/null --limit-rate 1M --max-time 3 -F key=k -F " + quote("font=@" + font.string()) + " " +
     quote(s.http("/upload-font")) + "; touch " + quote(done.string()) + ") >/dev/null 2>&1 &");
  // A temporary file that is still empty doesn't count: the size shows that bytes reach the disk
  // before the part is complete.
  auto growing = [&] {
    for (const auto& name : cached_names())
      if (utils::is_temp_file_name(name) && fs::file_size(cache_dir() / name) > 0) return true;
    return false;
  };
  bool seen = false;
  // Polls every 10 ms for about three seconds, and stops early once curl has ended, as nothing
  // more can arrive then.
  for (int i = 0; i < 300 && !seen && !fs::exists(done); ++i) {
    seen = growing();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << "the part is written while it arrives";
  for (int i = 0; i < 1000 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait for clean-up below means something only after the client has gone, so the test stops
  // here if curl is still running.
  ASSERT_TRUE(fs::exists(done));
  // The service notices the closed connection on its own time, so it gets about five seconds to
  // delete the file.
  for (int i = 0; i < 500 && !cached_names().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cached_names().empty()) << "the temporary file goes with the connection";
  EXPECT_TRUE(listing().empty());
}

TEST_F(UploadCache, LaterPartsWinAndEmptyPartsCount) {
  s.start();
  const std::string b = "B0undary";
  const std::string form = "multipart/form-data; boundary=" + b;
  // Two fonts and two keys are sent, and the last of each is kept: "second!" under the second key.
  // That key holds the byte 0xff, which is not valid UTF-8. Its literal is split before the "2"
  // because "\xff2" would be read as one escape.
  auto a = post_form(part(b, "name=\"font\"; filename=\"a\"", "first") + part(b, "name=\"key\"", "k1") +
                         part(b, "name=\"font\"; filename=\"b\"", "second!") +
                         part(b, "name=\"key\"", "k\xff" "2", "Content-Type: text/plain; charset=utf-8\r\n") +
                         part(b, "name=\"other\"", "skipped") + "--" + b + "--\r\n",
                     form);
  EXPECT_EQ(a.body, kSuccess);
  // A part that is present but empty is not a missing part: this form is accepted, unlike one that
  // lacks the key or the font.
  a = post_form(part(b, "name=\"font\"", "") + part(b, "name=\"key\"", "") + "--" + b + "--\r\n", form);
  EXPECT_EQ(a.body, kSuccess);

  auto records = listing();
  ASSERT_EQ(records.size(), 2u);
  // The three bytes EF BF BD are the replacement character U+FFFD, which stands where the invalid
  // 0xff was.
  auto* later = by_key(records, "k\xEF\xBF\xBD" "2");
  ASSERT_TRUE(later) << json::serialize(records);
  EXPECT_EQ(read_file(std::string(later->at("filePath").as_string())), "second!");
  auto* empty = by_key(records, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at("size").as_int64(), 0);
  EXPECT_EQ(cached_names().size(), 2u);
}

TEST_F(UploadCache, EvictsLeastUsedThenOldestByTheConfiguredLimits) {
  // With a count limit of 3, the fourth upload has to push one record out.
  write_config(3, 1073741824, 104857600);
  s.start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(upload(make_file("f" + std::to_string(i), 100), "k" + std::to_string(i)).body, kSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct createTime
  }
  // The oldest upload is used once, so the second oldest is the least used and oldest.
  auto k0 = std::string(by_key(listing(), "k0")->at("filePath").as_string());
  auto k1 = std::string(by_key(listing(), "k1")->at("filePath").as_string());
  // This fetch raises k0 to 100000 while k1 and k2 stay at 99999. Of those two, k1 has the earlier
  // createTime and is the one to go.
  ASSERT_EQ(request("", "/font-file?path=" + k0).code, "200");

  ASSERT_EQ(upload(make_file("f3", 100), "k3").body, kSuccess);
  auto records = listing();
  EXPECT_EQ(records.size(), 3u);
  EXPECT_FALSE(by_key(records, "k1"));
  EXPECT_TRUE(by_key(records, "k0"));
  EXPECT_FALSE(fs::exists(k1));
  // The listing, the folder and the record file must each hold three, so that an eviction can't
  // leave a file or a record behind.
  EXPECT_EQ(cached_names().size(), 3u);
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(UploadCache, SizeLimitEvictsUntilTheRestFits) {
  // One file of 1000 bytes is already over the size limit of 900, yet "a" and "b" are both
  // accepted because the cache isn't full by count when they arrive.
  write_config(2, 900, 104857600);
  s.start();
  ASSERT_EQ(upload(make_file("a", 1000), "a").body, kSuccess);
  ASSERT_EQ(upload(make_file("b", 1000), "b").body, kSuccess);
  // Below the count limit the size limit is not consulted; once full by count,
  // eviction goes on until the rest is under the size limit.
  ASSERT_EQ(upload(make_file("c", 10), "c").body, kSuccess);
  auto records = listing();
  // When "c" arrives, two records meet the count limit of 2. Evicting "a" leaves 1000 bytes, still
  // over 900, so "b" goes as well.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].as_object().at("key").as_string(), "c");
  EXPECT_EQ(cached_names().size(), 1u);
}

// A slip in the user's config.json costs no upload: the values it still
// holds are used, and a cache limit that cannot be read evicts nothing.
TEST_F(UploadCache, ASlipInTheConfigurationCostsNoUpload) {
  const fs::path file = data_root() / "fontsInfo/config.json";
  // Forty uploads are allowed and 2 MiB per request, values that differ from the fixture's own so
  // that the test can tell whether they were read.
  write_config(40, 1073741824, 2097152);
  s.start();
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(upload(make_file("f" + std::to_string(i), 1000), "k" + std::to_string(i)).body, kSuccess);
  // The service is stopped before the file is edited, so that the next start is what reads the
  // damaged text.
  s.stop();
  const std::vector<std::pair<std::string, std::string>> slips = {
      {"a comment and a trailing comma",
       "{\n  // the studio's fonts stay\n  \"cache_version\": \"1.0.5\",\n  \"custom_paths\": [],\n"
       "  \"font_cache_count\": 40,\n  \"font_cache_size\": 1073741824,\n  \"upload_limit_size\": 2097152,\n}\n"},
      // Neither limit can be read.
      {"a count given as text and no size",
       "{\"cache_version\": \"1.0.5\", \"custom_paths\": [], \"font_cache_count\": \"40\", "
       "\"upload_limit_size\": 2097152}"},
  };
  // Serves both as the expected number of records and as the suffix of new names: the rounds add
  // k31 and k32 and expect 31 and 32 records.
  std::size_t uploads = 30;
  for (const auto& [what, text] : slips) {
    SCOPED_TRACE(what);
    write_file(file, text);
    s.start();
    const std::string big = make_file("big-" + std::to_string(uploads), 3 * 1024 * 1024).string();
    // Three MiB is over the 2 MiB limit, so a 413 shows that upload_limit_size was still read from
    // the damaged file. The refused upload adds nothing to the count.
    EXPECT_EQ(request("-F " + quote("font=@" + big) + " -F key=big").code, "413");
    ++uploads;
    ASSERT_EQ(upload(make_file("f" + std::to_string(uploads), 1000), "k" + std::to_string(uploads)).body, kSuccess);
    EXPECT_EQ(listing().size(), uploads);
    EXPECT_EQ(cached_names().size(), uploads);
    // The user's file is left byte for byte as it was, so the slip can still be found and
    // corrected.
    EXPECT_EQ(read_file(file), text);
    EXPECT_NE(s.log().find("ERROR vellox_service_core::server::config: [init_config] Failed to read " + file.string()),
              std::string::npos)
        << s.log();
    EXPECT_NE(s.log().find("upload_limit_size 2097152"), std::string::npos) << s.log();
    s.stop();
  }
}

TEST_F(UploadCache, StartupLoadKeepsOnlySoundRecordsOfExistingCacheFiles) {
  // With a limit of 1, the upload at the end must evict the one record that was loaded, which
  // tests whether eviction stays inside the cache folder.
  write_config(1, 1073741824, 104857600);
  fs::create_directories(cache_dir());
  auto outside = s.root() / "precious.ttf";
  write_file(outside, "must survive");
  write_file(cache_dir() / "kept", "kept bytes");
  write_file(cache_dir() / "other", "other bytes");
  fs::create_directories(cache_dir() / "folder");
  // Both links lead out of the cache folder to a file that exists, so a check for existence alone
  // would accept the records that go through them.
  fs::create_directory_symlink(s.root(), cache_dir() / "linkdir");
  fs::create_symlink(outside, cache_dir() / "link");
  // The text is joined by hand, so paths and keys must not need JSON escapes. The negative
  // createTime has to be accepted, and the unknown member "note" has to be read past and dropped.
  auto record = [](const std::string& path, const std::string& key, std::int64_t count) {
    return "{\"key\":\"" + key + "\",\"fileType\":\"application/octet-stream\",\"fileName\":\"x\",\"size\":10," +
           "\"filePath\":\"" + path + "\",\"count\":" + std::to_string(count) +
           ",\"createTime\":-5,\"createDate\":\"2024-05-01 13:04:05\",\"note\":[1,{\"a\":null}]}";
  };
  const std::string cache = cache_dir().string();
  // Each pair is the member name in the file and its record. Only the first is sound: its "//kept"
  // equals "/kept" once compared by components. The others name a missing file, a place outside
  // the folder, a path unlike their member name, a folder, a link or the record file itself.
  std::vector<std::pair<std::string, std::string>> members = {
      {cache + "/kept", record(cache + "//kept", "good", 7)},  // same path by components
      {cache + "/gone", record(cache + "/gone", "missing file", 1)},
      {outside.string(), record(outside.string(), "outside", 1)},
      {cache + "/../precious.ttf", record(cache + "/../precious.ttf", "climbs", 1)},
      {cache + "/other", record(outside.string(), "key differs from path", 1)},
      {cache + "/folder", record(cache + "/folder", "a folder", 1)},
      {cache + "/linkdir/precious.ttf", record(cache + "/linkdir/precious.ttf", "through a link", 1)},
      {cache + "/link", record(cache + "/link", "a link", 1)},
      {cache + "/cacheFontItems2.json", record(cache + "/cacheFontItems2.json", "the cache file", 1)},
  };
  // Written with line breaks and spaces around the colons, so the loader must parse JSON in
  // general and not just the compact form the service writes.
  std::string text = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i)
    text += (i ? ",\n  \"" : "  \"") + members[i].first + "\" : " + members[i].second;
  write_file(cache_file(), text + "\n}\n");
  // An upload that a previous run left unfinished.
  write_file(cache_dir() / ".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3", "half");

  s.start();
  auto records = listing();
  ASSERT_EQ(records.size(), 1u) << json::serialize(records);
  const auto& r = records[0].as_object();
  EXPECT_EQ(r.at("key").as_string(), "good");
  EXPECT_EQ(r.at("createTime").as_int64(), -5);
  EXPECT_FALSE(r.contains("note"));
  auto file = stored();
  // The start has already saved the reduced set, so the refused records are gone from the disk and
  // not merely from the listing.
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file.contains(cache + "/kept"));
  auto log = s.log();
  // Nine records were read and one was kept, and the two log lines give both numbers.
  EXPECT_NE(log.find("[initial_fonts_cache] Number of font caches: 9"), std::string::npos) << log;
  EXPECT_NE(log.find("[initial_fonts_cache] Updated number of font caches: 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_dir() / ".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3"));

  // The count limit of 1 evicts the one loaded record; nothing outside the cache is touched.
  ASSERT_EQ(upload(make_file("new", 10), "new").body, kSuccess);
  // The file goes with its record, while "other" stays although its record was refused, since its
  // name is not of the form given to uploads.
  EXPECT_FALSE(fs::exists(cache_dir() / "kept"));
  EXPECT_EQ(read_file(outside), "must survive");
  EXPECT_TRUE(fs::exists(cache_dir() / "other"));
  EXPECT_TRUE(fs::is_directory(cache_dir() / "folder"));
  ASSERT_EQ(listing().size(), 1u);
  EXPECT_EQ(listing()[0].as_object().at("key").as_string(), "new");
}

TEST_F(UploadCache, AMalformedOrMissingCacheFileStartsEmpty) {
  struct Case {
    const char* what;
    // No value means that the record file is not written at all, which differs from a file that
    // exists but can't be read.
    std::optional<std::string> text;
  };
  const std::string cache = cache_dir().string();
  const std::string lacking_count = "{\"" + cache + "/a\":{\"key\":\"k\",\"fileType\":\"t\",\"fileName\":\"a\","
                                    "\"size\":1,\"filePath\":\"" + cache + "/a\",\"createTime\":1,\"createDate\":\"d\"}}";
  // The third case begins with a complete object; the text after it still makes the whole file
  // unreadable.
  std::vector<Case> cases = {{"missing", std::nullopt},
                             {"a record lacks count", lacking_count},
                             {"text after the object", "{} x"},
                             {"not an object", "[]"}};
  for (const auto& c : cases) {
    // Each case needs a first start of its own, so it gets a new service with a copy of the
    // fixture's configuration.
    Service one;
    write_file(one.root() / "fontsInfo/config.json", read_file(s.root() / "fontsInfo/config.json"));
    if (c.text) {
      write_file(one.root() / "cacheFonts/a", "a");
      write_file(one.root() / "cacheFonts/cacheFontItems2.json", *c.text);
    }
    one.start();
    auto list = sh("curl -s " + quote(one.http("/cache-fonts"))).out;
    EXPECT_EQ(list, "[]") << c.what;
    auto log = one.log();
    EXPECT_NE(log.find("[initial_fonts_cache] Number of font caches: 0"), std::string::npos) << c.what;
    // The start writes an empty object even when there was no file before, so a record file is
    // present from then on.
    EXPECT_EQ(read_file(one.root() / "cacheFonts/cacheFontItems2.json"), "{}") << c.what;
    // An unreadable one is not lost to that "{}": it is kept beside.
    const auto kept = damaged_copies(one.root() / "cacheFonts");
    // A missing file leaves nothing to keep, so no copy may appear in that case.
    ASSERT_EQ(kept.size(), c.text ? 1u : 0u) << c.what;
    if (c.text) {
      EXPECT_EQ(read_file(kept[0]), *c.text) << c.what;
    }
  }
}

TEST_F(UploadCache, ConcurrentUploadsAllReachTheCacheFile) {
  s.start();
  // Sixteen stays below the count limit of 20, so a missing record would mean a lost save and not
  // an eviction.
  constexpr int kUploads = 16;
  std::string cmd;
  for (int i = 0; i < kUploads; ++i) {
    auto f = make_file(fmt::format("c{}", i), 50000 + i);
    // Each curl runs in the background and prints its own status line, and the "wait" added at the
    // end holds the shell until they have finished.
    cmd += "curl -s -o /dev/null -w '%{http_code}\\n' -F " + quote("font=@" + f.string()) + " -F key=k" +
           std::to_string(i) + " " + quote(s.http("/upload-font")) + " & ";
  }
  auto r = sh(cmd + "wait");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kUploads);
  // The argument is a set of characters, not a word: a 500 is caught at its "5" and a 413 at its
  // "4".
  EXPECT_EQ(r.out.find_first_not_of("200\n"), std::string::npos) << r.out;

  auto file = stored();
  // Each save writes the whole map, so a save made from an older state would drop records that
  // others had added. Sixteen members show that this did not happen.
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kUploads));
  std::set<std::string> keys;
  for (const auto& [path, rec] : file) {
    keys.insert(std::string(rec.as_object().at("key").as_string()));
    // Sizes run from 50000 to 50015, so a record that was joined to another upload's file would
    // not match.
    EXPECT_EQ(fs::file_size(std::string(path)), static_cast<std::uintmax_t>(rec.as_object().at("size").as_int64()));
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(listing().size(), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(cached_names().size(), static_cast<std::size_t>(kUploads));
}

TEST_F(UploadCache, CacheFolderIsMadeAgainOrTheUploadFails) {
  s.start();
  auto font = make_file("f", 100);
  // The folder disappears while the service runs, so the upload itself has to make it again rather
  // than rely on the start.
  fs::remove_all(cache_dir());
  EXPECT_EQ(upload(font, "again").body, kSuccess);
  EXPECT_EQ(cached_names().size(), 1u);
  EXPECT_EQ(stored().size(), 1u);

  fs::remove_all(cache_dir());
  // A plain file now has the folder's name, so the folder can't be created and no part can be
  // stored.
  write_file(cache_dir(), "a plain file");
  auto a = upload(font, "blocked");
  EXPECT_EQ(a.code, "500");
  EXPECT_EQ(a.body, "");
  // A form without a key is refused as such even then.
  EXPECT_EQ(request("-F " + quote("font=@" + font.string())).body, kFailed);
}

TEST_F(UploadCache, AFailedCacheSaveIsAnsweredAsAFailure) {
  // A folder where the cache file should be: no rename can replace it, also as root.
  fs::create_directories(cache_file());
  s.start();
  auto a = upload(make_file("f.ttf", 1000), "k");
  EXPECT_EQ(a.code, "500");
  EXPECT_EQ(a.body, "");
  // The reason names the failed read, not the rename: reading a folder gives EISDIR, error 21 on
  // Linux, and a record file that can't be read is not written over.
  const std::string line = "ERROR vellox_service_core::server::controller::upload_fonts: [upload_fonts] Failed to "
                           "save font file: (500, \"" + cache_file().string() + " could not be read (Is a directory "
                           "(os error 21)) and is not written over; no upload is recorded until it can be read\")\n";
  EXPECT_NE(s.log().find(line), std::string::npos) << s.log();
  EXPECT_TRUE(listing().empty()) << "an upload answered as failed is not kept";
  // The font had been stored before the save failed, so it has to be deleted again along with its
  // record.
  EXPECT_TRUE(cached_names().empty());
}

TEST_F(UploadCache, AFailedSaveKeepsTheAcknowledgedUploadItWouldReplace) {
  struct Case {
    const char* what;
    std::uint64_t count_limit;
    std::string second_key;
  };
  // Two ways for a new upload to push out the earlier one: the same key under a roomy limit, and
  // another key under a limit of 1.
  const std::vector<Case> cases = {{"same key", 20, "k"}, {"eviction", 1, "other"}};
  for (const auto& c : cases) {
    Service one;
    write_file(one.root() / "fontsInfo/config.json",
               "{\"cache_version\":\"1.0.5\",\"custom_paths\":[],\"font_cache_count\":" +
                   std::to_string(c.count_limit) + ",\"font_cache_size\":1073741824,\"upload_limit_size\":104857600}");
    one.start();
    // The answer is the body, a space and the status, so a failure with an empty body reads "
    // 500".
    const auto upload_to = [&](const std::string& file, const std::string& key) {
      return sh("curl -s -w ' %{http_code}' -F " + quote("font=@" + (s.root() / "src" / file).string()) + " -F " +
                quote("key=" + key) + " " + quote(one.http("/upload-font")))
          .out;
    };
    const auto list = [&] { return json::parse(sh("curl -s " + quote(one.http("/cache-fonts"))).out).as_array(); };
    const auto earlier = make_file("earlier.ttf", 3000);
    make_file("later.ttf", 4000);
    ASSERT_EQ(upload_to("earlier.ttf", "k"), std::string(kSuccess) + " 200") << c.what;
    // The whole listing is kept for comparison, so a failed upload may not change the count or the
    // times of the earlier record either.
    const auto acknowledged = list();
    ASSERT_EQ(acknowledged.size(), 1u) << c.what;
    const std::string kept(acknowledged[0].as_object().at("filePath").as_string());

    // A folder where the cache file should be: no save can succeed, also as root.
    const auto items = one.root() / "cacheFonts/cacheFontItems2.json";
    // The file has to go first, because create_directory does not replace one.
    fs::remove(items);
    fs::create_directory(items);
    EXPECT_EQ(upload_to("later.ttf", c.second_key), " 500") << c.what;
    EXPECT_EQ(list(), acknowledged) << c.what;
    EXPECT_TRUE(read_file(kept) == read_file(earlier)) << c.what << ": the acknowledged file is intact";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(one.root() / "cacheFonts")) names.insert(e.path().string());
    // The record folder and the earlier upload are the only entries left, so neither the later
    // font nor a temporary file remains.
    EXPECT_EQ(names, (std::set<std::string>{kept, items.string()})) << c.what << ": the failed upload's file goes";

    // The next save that succeeds replaces or evicts it, and only then deletes its file.
    fs::remove(items);
    EXPECT_EQ(upload_to("later.ttf", c.second_key), std::string(kSuccess) + " 200") << c.what;
    // Deleting the old file before the save would lose an acknowledged upload if the save failed;
    // this is the point at which it may go.
    EXPECT_FALSE(fs::exists(kept)) << c.what;
    ASSERT_EQ(list().size(), 1u) << c.what;
    EXPECT_EQ(list()[0].as_object().at("key").as_string(), c.second_key) << c.what;
  }
}

TEST_F(UploadCache, UploadedFilesWithoutARecordGoAtStart) {
  const std::string recorded = "0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3";
  const std::string orphan = "9f8e7d6c-5b4a-4321-a0b1-c2d3e4f5a6b7";
  // Each name misses the form of a stored upload in one way: no such form at all, an extension,
  // capital letters, and a "1" where the version digit "4" belongs. The sweep must leave such
  // files alone.
  const std::set<std::string> others = {"notes.ttf", "9f8e7d6c-5b4a-4321-a0b1-c2d3e4f5a6b7.ttf",
                                        "9F8E7D6C-5B4A-4321-A0B1-C2D3E4F5A6B7",
                                        "9f8e7d6c-5b4a-1321-a0b1-c2d3e4f5a6b7"};
  for (const auto& name : others) write_file(cache_dir() / name, "a user's file");
  write_file(cache_dir() / recorded, "recorded");
  // The name has the right form and no record mentions it, which together make it an orphan.
  write_file(cache_dir() / orphan, "stored by a run killed before its record");
  const std::string path = (cache_dir() / recorded).string();
  write_file(cache_file(), "{\"" + path + "\":{\"key\":\"k\",\"fileType\":\"application/octet-stream\"," +
                               "\"fileName\":\"" + recorded + "\",\"size\":8,\"filePath\":\"" + path +
                               "\",\"count\":99999,\"createTime\":1,\"createDate\":\"2024-05-01 13:04:05\"}}");
  s.start();
  auto expected = others;
  expected.insert(recorded);
  // The recorded file has the same form of name as the orphan, so its record is what saves it.
  EXPECT_EQ(cached_names(), expected);
  EXPECT_NE(s.log().find("INFO vellox_service_core::server::context::font_state: [initial_fonts_cache] Removed "
                         "orphan font cache: " + (cache_dir() / orphan).string() + "\n"),
            std::string::npos)
      << s.log();
  ASSERT_EQ(listing().size(), 1u);
}

// A restart after the record file was damaged or the data root was moved
// keeps every acknowledged upload. An upload that a kill cut off before its
// record was saved (a stored file that no record names) goes as soon as a
// record file has been read whole.
TEST_F(UploadCache, ARestartAfterADamagedRecordFileOrAMovedRootKeepsEveryUpload) {
  struct Case {
    const char* what;
    std::function<void(Service&, const fs::path& items)> change;
    // Decides what is expected later: after a whole read the orphan is removed and no copy is
    // kept; otherwise the orphan stays and a damaged copy appears.
    bool read_whole;
    // Whether a record stays listed, given the record file as it was saved.
    std::function<bool(const json::object& record, const std::string& saved)> listed;
  };
  const auto all = [](const json::object&, const std::string&) { return true; };
  // The change is made while the service is stopped, and `listed` then tells for each earlier
  // record whether the next start must still show it.
  const std::vector<Case> cases = {
      {"untouched", [](Service&, const fs::path&) {}, true, all},
      {"cut to 3/4 of its length",
       [](Service&, const fs::path& items) { fs::resize_file(items, fs::file_size(items) * 3 / 4); }, false,
       [](const json::object& r, const std::string& saved) {
         // The records whose whole text lies before the cut.
         const std::string member = json::serialize(r.at("filePath")) + ":" + json::serialize(r);
         const auto at = saved.find(member);
         EXPECT_NE(at, std::string::npos) << member;
         // Rounds down just as the resize does. With 1000 bytes saved, the cut is at 750: a member
         // of 249 bytes that starts at 501 ends at 750 and is still whole.
         return at + member.size() <= saved.size() * 3 / 4;
       }},
      {"one record without createDate",
       [](Service&, const fs::path& items) {
         auto file = json::parse(read_file(items)).as_object();
         for (auto& member : file)
           if (member.value().as_object().at("key") == "k1") member.value().as_object().erase("createDate");
         write_file(items, json::serialize(file));
       },
       false, [](const json::object& r, const std::string&) { return r.at("key") != "k1"; }},
      // Which of the two the file belongs to cannot be told: neither is served.
      {"one record's path given twice",
       [](Service&, const fs::path& items) {
         std::string text = read_file(items);
         const auto file = json::parse(text);
         for (const auto& member : file.as_object())
           if (member.value().as_object().at("key") == "k1") {
             auto other = member.value().as_object();
             other["key"] = "another key";
             json::object twice;
             twice[member.key()] = other;
             // A JSON object can't hold one name twice, so the second member is serialized alone
             // and spliced in as text. The closing brace becomes a comma and the new text follows
             // without its opening brace: {"p":A} and {"p":B} give {"p":A,"p":B}.
             const std::string again = json::serialize(twice);
             text.back() = ',';
             text.append(again, 1);
           }
         write_file(items, text);
       },
       false, [](const json::object& r, const std::string&) { return r.at("key") != "k1"; }},
      {"the data root moved",
       [](Service& one, const fs::path&) {
         const auto to = one.root() / "moved";
         fs::create_directories(to);
         for (const char* name : {"cacheFonts", "fontsInfo", "pathSvg"}) fs::rename(one.root() / name, to / name);
         // From here data_root() is the new folder, while the record file still holds paths into
         // the old one.
         one.set_workdir(to / "bin");
       },
       true, all},
  };
  // Hides the fixture's helper of the same name. It returns the records sorted by key, so listings
  // compare equal whatever their order.
  const auto by_key = [](const json::array& records) {
    std::map<std::string, json::object> out;
    for (const auto& r : records) out.emplace(r.at("key").as_string(), r.as_object());
    return out;
  };
  for (const auto& c : cases) {
    Service one;
    on = &one;
    write_config(20, 1073741824, 104857600);
    one.start();
    std::map<std::string, fs::path> sources;
    for (std::size_t i = 0; i < kFonts.size(); ++i) {
      sources["k" + std::to_string(i)] = kDejaVu / kFonts[i];
      ASSERT_EQ(upload(kDejaVu / kFonts[i], "k" + std::to_string(i)).body, kSuccess) << c.what;
    }
    const auto before = by_key(listing());
    const std::string saved = read_file(cache_file());
    one.stop();
    // Placed after the stop, so that the next start is the first to see it.
    write_file(cache_dir() / kCutOff, "stored by a run killed before its record was saved");
    c.change(one, cache_file());
    // Read after the change and through cache_file(), which already points to the new place when
    // the data root was moved.
    const std::string changed = read_file(cache_file());

    one.start();
    std::map<std::string, json::object> expected;
    // The record is taken by value because its path is rewritten below.
    for (auto [key, r] : before) {
      if (!c.listed(r, saved)) continue;
      // Files are expected in the current cache folder under their old names. After a move this
      // gives the new path, and in the other cases it changes nothing.
      r["filePath"] = (cache_dir() / std::string(r.at("fileName").as_string())).string();
      expected.emplace(key, r);
    }
    EXPECT_EQ(by_key(listing()), expected) << c.what;
    // Goes through the earlier records, not the expected ones: a record that was lost must not
    // cost the file it named.
    for (const auto& [key, r] : before)
      EXPECT_TRUE(read_file(cache_dir() / std::string(r.at("fileName").as_string())) == read_file(sources[key]))
          << c.what << ": " << key;
    EXPECT_EQ(fs::exists(cache_dir() / kCutOff), !c.read_whole) << c.what;
    const auto kept = damaged_copies(cache_dir());
    if (c.read_whole) {
      EXPECT_TRUE(kept.empty()) << c.what;
      EXPECT_EQ(one.log().find("ERROR vellox_service_core::server::context::font_state"), std::string::npos)
          << c.what << "\n" << one.log();
    } else {
      ASSERT_EQ(kept.size(), 1u) << c.what;
      EXPECT_EQ(read_file(kept[0]), changed) << c.what;
      EXPECT_NE(one.log().find("ERROR vellox_service_core::server::context::font_state: [initial_fonts_cache] Failed "
                               "to read " + cache_file().string() + ": "),
                std::string::npos)
          << c.what;
      EXPECT_NE(one.log().find("; kept it as " + kept[0].string() + "; " + std::to_string(expected.size()) +
                               " records read from it; no uploaded file is removed while it is kept\n"),
                std::string::npos)
          << c.what << "\n" << one.log();
    }
    // These fetches raise the counts, so they come after the full comparison, and the check after
    // the next start looks at keys alone.
    for (const auto& [key, r] : expected) {
      auto got = request("", "/font-file?path=" + std::string(r.at("filePath").as_string()));
      EXPECT_EQ(got.code, "200") << c.what << ": " << key;
      EXPECT_TRUE(got.body == read_file(sources[key])) << c.what << ": " << key;
    }

    // The next upload and the start after it keep them too: the new record
    // file is read whole, but while the damaged one is kept beside, the files
    // of the records it could not give back are not taken for orphans.
    sources["k4"] = kDejaVu / "DejaVuSerif-Bold.ttf";
    ASSERT_EQ(upload(sources["k4"], "k4").body, kSuccess) << c.what;
    // The upload has written a fresh, readable record file, so this second start reads it whole
    // and would sweep if the damaged copy did not hold it back.
    one.stop();
    one.start();
    std::set<std::string> keys;
    for (const auto& [key, r] : by_key(listing())) keys.insert(key);
    std::set<std::string> expected_keys = {"k4"};
    for (const auto& [key, r] : expected) expected_keys.insert(key);
    EXPECT_EQ(keys, expected_keys) << c.what;
    for (const auto& [key, r] : before)
      EXPECT_TRUE(read_file(cache_dir() / std::string(r.at("fileName").as_string())) == read_file(sources[key]))
          << c.what << ": " << key << " after the next start";
    EXPECT_EQ(fs::exists(cache_dir() / kCutOff), !c.read_whole) << c.what;
    // Once the damaged copy is removed, the next start sweeps again.
    for (const auto& k : kept) fs::remove(k);
    one.stop();
    one.start();
    EXPECT_FALSE(fs::exists(cache_dir() / kCutOff)) << c.what;
    for (const auto& [key, r] : expected)
      EXPECT_TRUE(fs::exists(cache_dir() / std::string(r.at("fileName").as_string()))) << c.what << ": " << key;
    on = &s;
  }
}

// Records kept on another volume through a link. While the volume is away the
// start removes no upload and writes nothing through the link, and an upload
// is refused rather than recorded in a file that would hide the volume's;
// once the volume is back, the next upload reads its records and joins them.
TEST_F(UploadCache, RecordsBehindALinkThatLeadsNowhereAreNeitherSweptNorWrittenOver) {
  struct Case {
    const char* what;
    // Each pair has to undo itself exactly, because the records must come back unchanged under the
    // same path.
    std::function<void(const fs::path& volume)> away, back;
  };
  // In both cases the link's target doesn't exist, but the folder above it is missing in the first
  // and present in the second. There a careless write would succeed and create a new file.
  const std::vector<Case> cases = {
      {"the volume is not mounted",
       [](const fs::path& volume) { fs::rename(volume, volume.string() + ".away"); },
       [](const fs::path& volume) { fs::rename(volume.string() + ".away", volume); }},
      {"the volume is mounted without the file",
       [](const fs::path& volume) { fs::rename(volume / "records.json", volume.string() + ".json"); },
       [](const fs::path& volume) { fs::rename(volume.string() + ".json", volume / "records.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service one;
    on = &one;
    write_config(20, 1073741824, 104857600);
    one.start();
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_EQ(upload(kDejaVu / kFonts[i], "k" + std::to_string(i)).body, kSuccess);
    one.stop();
    const fs::path volume = one.root() / "volume";
    fs::create_directories(volume);
    // The move happens while the service is stopped, and the link takes the old place, so the
    // service still opens the path it knows.
    fs::rename(cache_file(), volume / "records.json");
    fs::create_symlink(volume / "records.json", cache_file());
    write_file(cache_dir() / kCutOff, "stored by a run killed before its record was saved");
    const auto uploads = cached_names();
    // Three fonts and the orphan. The orphan has to stay as well, because without the records it
    // can't be told from an acknowledged upload.
    ASSERT_EQ(uploads.size(), 4u);

    c.away(volume);
    one.start();
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(cached_names(), uploads);
    EXPECT_TRUE(fs::is_symlink(cache_file()));
    // Start-up saves an empty record file in other cases; here that would create a file on the
    // volume's path and get in the way of the real one.
    EXPECT_FALSE(fs::exists(volume / "records.json"));
    const std::string error =
        "ERROR vellox_service_core::server::context::font_state: [initial_fonts_cache] Failed to read " +
        cache_file().string() + ": it links to " + (volume / "records.json").string() +
        ", which cannot be reached: No such file or directory (os error 2); left as it is and not written over; 0 "
        "records read from it; no uploaded file is removed, and no upload is recorded until it can be read\n";
    EXPECT_NE(one.log().find(error), std::string::npos) << one.log();

    // Refused while the records cannot be read, and nothing of it stays.
    EXPECT_EQ(upload(kDejaVu / kFonts[3], "k3").code, "500");
    // The refused font must leave neither a stored file nor a temporary one, so the names are the
    // same four as before.
    EXPECT_EQ(cached_names(), uploads);
    EXPECT_FALSE(fs::exists(volume / "records.json"));
    EXPECT_NE(one.log().find("[upload_fonts] Failed to save font file: (500, \"" + cache_file().string() +
                             " could not be read (it links to " + (volume / "records.json").string() +
                             ", which cannot be reached: No such file or directory (os error 2)) and is not written "
                             "over; no upload is recorded until it can be read\")"),
              std::string::npos)
        << one.log();

    // Back: the next upload joins the records, written through the link.
    c.back(volume);
    ASSERT_EQ(upload(kDejaVu / kFonts[3], "k3").body, kSuccess);
    const auto records = listing();
    std::set<std::string> keys;
    for (const auto& r : records) keys.insert(std::string(r.at("key").as_string()));
    EXPECT_EQ(keys, (std::set<std::string>{"k0", "k1", "k2", "k3"}));
    // A save that renamed over this path would replace the link with a plain file and cut the
    // cache off from the volume.
    EXPECT_TRUE(fs::is_symlink(cache_file()));
    EXPECT_EQ(json::parse(read_file(volume / "records.json")).as_object().size(), 4u);
    const auto* k0 = by_key(records, "k0");
    ASSERT_NE(k0, nullptr);
    // Fetching an earlier upload shows that its record is back in the service's memory and not
    // just in the file.
    auto served = request("", "/font-file?path=" + std::string(k0->at("filePath").as_string()));
    EXPECT_EQ(served.code, "200");
    EXPECT_TRUE(served.body == read_file(kDejaVu / kFonts[0]));
    on = &s;
  }
}

TEST_F(UploadCache, OwnTemporariesAreNoCacheChanges) {
  s.start();
  ASSERT_EQ(upload(make_file("f.ttf", 1000), "k").body, kSuccess);
  // A file that comes and goes after the upload: once its removal is logged,
  // every event of the upload has been handled.
  write_file(cache_dir() / "sentinel", "x");
  fs::remove(cache_dir() / "sentinel");
  const std::string sentinel = (cache_dir() / "sentinel").string();
  std::string log;
  // Reads the log again every 10 ms for about ten seconds; if the line never comes, the count at
  // the end fails and prints the log.
  for (int i = 0; i < 1000 && log.find("Removing from fonts_cache_map: " + sentinel) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = s.log();
  }
  std::istringstream lines(log);
  int cache_lines = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Cache font removed") == std::string::npos &&
        l.find("Removing from fonts_cache_map") == std::string::npos)
      continue;
    ++cache_lines;
    // A removal line about another path would mean that the service took its own temporary or
    // record file for a font that was removed.
    EXPECT_NE(l.find(sentinel), std::string::npos) << l;
  }
  // The removal of the sentinel should give at least one line of each kind, which also shows that
  // the loop had something to check.
  EXPECT_GE(cache_lines, 2) << log;
  EXPECT_EQ(listing().size(), 1u);
}

TEST_F(UploadCache, ARefusedFormMakesNoCacheFolder) {
  s.start();
  auto font = make_file("f.ttf", 1000);
  // Removed after the start, because the start may have made it; from here an upload is the only
  // thing that could bring it back.
  fs::remove_all(cache_dir());
  // The last form is cut off after the font part has begun, so even the first bytes of a font may
  // not lead to the folder being made before they have come to a complete form.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"font only", "-F " + quote("font=@" + font.string())},
      {"key only", "-F key=k"},
      {"cut off inside the font part",
       "-H 'content-type: multipart/form-data; boundary=b' --data-binary " +
           quote("--b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk\r\n--b\r\n"
                 "Content-Disposition: form-data; name=\"font\"\r\n\r\nhalf a font")},
  };
  for (const auto& [what, options] : refused) {
    auto a = request(options);
    EXPECT_EQ(a.body, kFailed) << what;
    EXPECT_FALSE(fs::exists(cache_dir())) << what;
  }
  // The same folder state with a complete form works, so the refusals above were not caused by the
  // missing folder.
  EXPECT_EQ(upload(font, "k").body, kSuccess);
  EXPECT_EQ(cached_names().size(), 1u);
}

}  // namespace
}  // namespace fontdock::e2e
