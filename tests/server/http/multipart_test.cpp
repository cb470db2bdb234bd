/*
 * Feeds multipart forms to MultipartReader in pieces of many sizes and checks that the parts come
 * out the same each time. A form is wrapped in a Request whose body hands out a few bytes per
 * read, and a coroutine then goes through it: next_part() moves to a part, and the read calls take
 * its data until it ends. The same form is also read without waiting, as its bytes arrive. Broken
 * forms must throw, and the smaller tests cover the boundary parameter and the decoding of text.
 */
#include "server/http/multipart.hpp"
#include "tests/server/http/test_body.hpp"

#include <gtest/gtest.h>

namespace fontdock::http {
namespace {

using namespace std::string_literals;

using testing::request_with_body;
using testing::run;

// The header fields are optional so that a part without a name can be told from one whose name is
// empty.
struct Seen {
  std::optional<std::string> name, file_name, content_type;
  std::string data;
};

// Reads every part in pieces of `buf` bytes; `as_they_arrive`: as an upload
// does, what has arrived, then a wait for more holding no buffer.
awaitable<std::vector<Seen>> read_all_parts(Request& req, std::string boundary, std::size_t buf,
                                            bool as_they_arrive = false) {
  MultipartReader form(req, std::move(boundary));
  std::vector<Seen> seen;
  while (auto part = co_await form.next_part()) {
    Seen s{part->name, part->file_name, part->content_type, {}};
    std::vector<char> chunk(buf);
    for (int waits = 0; waits < 10000; ++waits) {  // bounded: a reader that waits for ever fails
      // A plain read takes 0 here and goes straight down to read_some(). When reading as bytes
      // arrive, the loop empties what is there before it considers waiting.
      if (std::size_t n = as_they_arrive ? form.read_ready(chunk) : 0) {
        s.data.append(chunk.data(), n);
        continue;
      }
      // read_ready() gives 0 both when the part is over and when nothing has arrived yet;
      // in_part() tells the two apart. Waiting after the end would be waiting for bytes that
      // belong to the next part.
      if (as_they_arrive && !form.in_part()) break;
      // True means it is worth asking read_ready() again; on false the blocking read below
      // decides, and its 0 ends the part.
      if (as_they_arrive && co_await form.wait_ready()) continue;
      const std::size_t n = co_await form.read_some(chunk);
      if (n == 0) break;
      s.data.append(chunk.data(), n);
    }
    seen.push_back(std::move(s));
  }
  co_return seen;
}

// The font part holds a near miss of the boundary and ends in "\r\n--X" right before the real one,
// so the reader must hold such bytes back and then hand them over as data. The `s` suffix applies
// to the whole joined literal and keeps its length; without it the text would be cut at the \x00.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"hosts\"\r\n"
    "\r\n"
    "https://a.example\r\nhttps://b.example/\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"font\"; filename=\"a b.ttf\"\r\n"
    "Content-Type: font/ttf\r\n"
    "\r\n"
    "\x00\x01\r\n--XyNotTheBoundary\r\n--X"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue"s;

TEST(MultipartReader, PartsSurviveAnySplitOfTheBody) {
  const std::string& form = kForm;
  for (const bool arriving : {false, true}) {
    // A step of 1 splits each boundary and header at every byte, while 100000 delivers the whole
    // form at once.
    for (std::size_t step : {1u, 2u, 5u, 7u, 64u, 100000u}) {
      for (std::size_t buf : {1u, 3u, 4096u, 65536u}) {  // the last reads past the reader's buffer
        auto req = request_with_body("multipart/form-data; boundary=XyZ", form, step);
        // Replaces the body made above with one that implements read_ready() and wait_ready(),
        // where bytes become available only after a wait.
        if (arriving) req.body = std::make_unique<testing::ArrivingBody>(form, step);
        auto parts = run(read_all_parts(req, "XyZ", buf, arriving));
        ASSERT_EQ(parts.size(), 3u) << step << "/" << buf << (arriving ? ", as it arrives" : "");
        EXPECT_EQ(parts[0].name, "hosts");
        EXPECT_EQ(parts[0].data, "https://a.example\r\nhttps://b.example/");
        EXPECT_EQ(parts[1].name, "font");
        EXPECT_EQ(parts[1].file_name, "a b.ttf");
        EXPECT_EQ(parts[1].content_type, "font/ttf");
        EXPECT_EQ(parts[1].data, "\x00\x01\r\n--XyNotTheBoundary\r\n--X"s);
        EXPECT_FALSE(parts[2].name);
        EXPECT_EQ(parts[2].data, "");
      }
    }
  }
}

TEST(MultipartReader, SkippingAPartUnreadMovesToTheNext) {
  // No part is read, so next_part() itself must pass over the data, including the near miss of the
  // boundary in the font part. The part without a name shows as "-".
  auto req = request_with_body("multipart/form-data; boundary=XyZ", kForm, 3);
  auto names = run([&]() -> awaitable<std::vector<std::string>> {
    MultipartReader form(req, "XyZ");
    std::vector<std::string> out;
    while (auto p = co_await form.next_part()) out.push_back(p->name.value_or("-"));
    co_return out;
  }());
  EXPECT_EQ(names, (std::vector<std::string>{"hosts", "font", "-"}));
}

TEST(MultipartReader, BrokenFormsFail) {
  const std::vector<std::string> broken = {
      "",                                                                 // no boundary at all
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",  // cut off in a part
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",         // cut off in the headers
      "--XyZ\r\nno colon here\r\n\r\nabc\r\n--XyZ--",                    // malformed header
      "--XyZjunk\r\n\r\nabc\r\n--XyZ--",                                 // text after the boundary
  };
  for (const auto& body : broken) {
    auto req = request_with_body("multipart/form-data; boundary=XyZ", body, 4);
    // Some of these fail in next_part() and others while a part is read; the helper does both, and
    // run() rethrows what the coroutine threw.
    EXPECT_THROW(run(read_all_parts(req, "XyZ", 16)), MultipartError) << body;
  }
}

TEST(MultipartReader, ReadTextDecodesTheNamedCharset) {
  // The byte E9 is "é" in ISO-8859-1 and becomes C3 A9 in UTF-8. The second part names no charset
  // and is read as UTF-8, where FF is never valid, so it turns into the replacement character EF
  // BF BD.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"k\"\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
      "caf\xE9\r\n--b\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\nok\xFF!\r\n--b--";
  auto req = request_with_body("multipart/form-data; boundary=b", body, 8);
  auto texts = run([&]() -> awaitable<std::vector<std::string>> {
    MultipartReader form(req, "b");
    std::vector<std::string> out;
    while (co_await form.next_part()) out.push_back(co_await form.read_text());
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"caf\xC3\xA9", "ok\xEF\xBF\xBD!"}));
}

TEST(FormBoundary, OnlyFormDataWithABoundaryCounts) {
  // The type and the parameter name match in any case, a semicolon inside quotes belongs to the
  // value, and an empty boundary counts as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=z", "z"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& [ct, want] : cases) {
    Request req;
    req.headers.set("content-type", ct);
    EXPECT_EQ(form_boundary(req), want) << ct;
  }
  EXPECT_EQ(form_boundary(Request{}), std::nullopt);
}

TEST(DecodeText, MalformedUtf8BecomesReplacementCharacters) {
  // C0 can never start a sequence, so it alone is replaced and the "z" kept. E4 B8 is a valid
  // start cut short and gives one replacement. After ED only 80 to 9F may follow, so ED A0 80 is
  // broken from its first byte and gives three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xC0z", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},          // cut-off sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_text(in, ""), want);
}

}  // namespace
}  // namespace fontdock::http
