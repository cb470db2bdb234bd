// Component-info paging over the API: the options of each page request, the walk
// over a whole library, the merged answer and every broken-pagination case.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_harness.hpp"
#include "service/component_info.hpp"
#include "service/http_server.hpp"

namespace mcpbridge::test {
namespace {

// The page's side: a library of `total` components answered in pages as the options ask.
struct Library {
  int total = 450;
  bool withPagination = true;
  std::string answer(const std::string& record) const {
    auto rec = json::parse(record).as_object();
    auto& o = rec["options"].as_object();
    // A request without paging options, as sent for a local library, reads as offset 0 with the
    // full total as its limit and so gets every component.
    int64_t off = o.contains("componentOffset") ? o["componentOffset"].to_number<int64_t>() : 0;
    int64_t lim = o.contains("componentLimit") ? o["componentLimit"].to_number<int64_t>() : total;
    json::array comps;
    // The last page may be short: offset 400 with limit 200 and a total of 450 yields c400 to
    // c449, and hasMore is false because 600 is not below 450.
    for (int64_t i = off; i < std::min<int64_t>(total, off + lim); ++i)
      comps.push_back(json::object{{"id", fmt::format("c{}", i)}, {"w", 1.25}});
    json::object data{{"components", comps}, {"extra", "kept"}};
    // Variables and icons are sent only when asked for, so a test can see from the merged answer
    // that the first request did ask.
    if (o["includeVariables"].as_bool()) data["variables"] = json::object{{"color", "red"}};
    if (o["includeIcons"].as_bool()) data["icons"] = json::array{"i1"};
    if (withPagination)
      data["pagination"] = json::object{
          {"offset", off}, {"limit", lim}, {"total", total}, {"hasMore", off + lim < total}};
    return json::serialize(json::object{{"success", true}, {"data", data}});
  }
};

class ComponentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerThread>([this](asio::any_io_executor) {
      AuthSettings auth;
      // The 300 ms is the link's wait for the page, kept short so that the timeout test ends
      // quickly.
      api_ = std::make_unique<HttpServer>(page_.link(std::chrono::milliseconds(300)), auth, HttpServer::Hooks{});
      return api_->handler();
    });
  }
  json::object get(const std::string& query) {
    auto r = httpRequest(server_->port(), "GET", "/api/getComponentInfo" + query);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body).as_object();
  }
  // Gives the raw reply with its timestamp zeroed, for comparing exact bytes, where get() parses
  // the reply. It also takes the /mcp/api prefix, so both prefixes are exercised.
  std::string body(const std::string& query) {
    return zeroTimestamp(httpRequest(server_->port(), "GET", "/mcp/api/getComponentInfo" + query).body);
  }
  // Reduces each record the page received to its options, in order of arrival.
  std::vector<std::string> options() {
    std::vector<std::string> out;
    for (auto& r : page_.records()) out.push_back(toJson(json::parse(r).as_object()["options"]));
    return out;
  }
  // Plays the answers in order and then repeats the last one: with two answers, requests one to
  // four get the first, second, second and second. The counter sits behind a shared pointer
  // because the lambda's captures are const and copies of the function must share one position.
  // The list must not be empty, as size() - 1 would wrap around.
  void answerWith(std::vector<std::string> answers) {
    auto n = std::make_shared<size_t>(0);
    page_.answer = [answers, n](const std::string&) {
      return std::optional<std::string>(answers[std::min(answers.size() - 1, (*n)++)]);
    };
  }

  // Members are destroyed in reverse order, so the server thread goes first, then the API whose
  // handler it runs, and last the page that the API is linked to.
  ScriptedPage page_;
  std::unique_ptr<HttpServer> api_;
  std::unique_ptr<ServerThread> server_;
};

// With 450 components and the default batch of 200 the walk asks for offsets 0, 200 and 400. "no"
// does not switch on single-batch mode, and the componentOffset of 400 in the query does not move
// the start.
TEST_F(ComponentInfoTest, WalksAllPagesAndMerges) {
  Library lib;
  page_.answer = [lib](const std::string& r) { return std::optional<std::string>(lib.answer(r)); };
  auto o = get("?teamLibraryId=lib1&componentOffset=400&singleBatch=no");
  // The first page request exactly; the requested offset is not used by the walk.
  ASSERT_EQ(page_.records().size(), 3u);
  EXPECT_EQ(page_.records()[0],
            R"({"code":"","type":"getComponentInfo","message":"GetComponentInfo","options":{"componentLimit":200,)"
            R"("componentOffset":0,"includeIcons":true,"includePropertyDetails":true,"includeVariables":true},)"
            R"("documentId":"doc-1","teamLibraryId":"lib1"})");
  // Later pages ask for components only; variables and icons belong to the whole library and are
  // fetched once, with the first page.
  EXPECT_EQ(options()[1],
            R"({"componentLimit":200,"componentOffset":200,"includeIcons":false,"includePropertyDetails":true,"includeVariables":false})");
  EXPECT_EQ(options()[2],
            R"({"componentLimit":200,"componentOffset":400,"includeIcons":false,"includePropertyDetails":true,"includeVariables":false})");
  EXPECT_EQ(o["success"], true);
  EXPECT_EQ(o["message"], "Component info retrieved successfully");
  auto& d = o["data"].as_object();
  auto& comps = d["components"].as_array();
  ASSERT_EQ(comps.size(), 450u);
  // Checks the order as well as the content, so a page merged twice or out of turn shows at its
  // first wrong id.
  for (size_t i = 0; i < comps.size(); ++i) ASSERT_EQ(comps[i].as_object()["id"].as_string(), fmt::format("c{}", i));
  // The merged block describes the result as one single page: offset 0, with limit and total both
  // equal to the 450 components.
  EXPECT_EQ(toJson(d["pagination"]), R"({"hasMore":false,"limit":450,"offset":0,"total":450})");
  EXPECT_EQ(toJson(d["batchInfo"]), R"({"batchCount":3,"batchSize":200,"totalComponents":450})");
  EXPECT_EQ(toJson(d["variables"]), R"({"color":"red"})");
  EXPECT_EQ(toJson(d["icons"]), R"(["i1"])");
  EXPECT_EQ(d["extra"], "kept");
}

// 333 components in batches of 50 take six full pages, which is 300, and a seventh with the
// remaining 33.
TEST_F(ComponentInfoTest, SmallBatchesWalkAFewHundredComponents) {
  Library lib;
  lib.total = 333;
  page_.answer = [lib](const std::string& r) { return std::optional<std::string>(lib.answer(r)); };
  auto o = get("?teamLibraryId=lib1&componentLimit=50");
  EXPECT_EQ(page_.records().size(), 7u);
  auto& d = o["data"].as_object();
  EXPECT_EQ(d["components"].as_array().size(), 333u);
  EXPECT_EQ(toJson(d["batchInfo"]), R"({"batchCount":7,"batchSize":50,"totalComponents":333})");
}

// Apart from the components, the data comes from the first page. Its icons are a string and turn
// into an empty array; it has no variables, so the result is null and those of the second page are
// dropped, while the unknown key z is kept. Keys come out sorted, even inside a component: b, a
// becomes a, b.
TEST_F(ComponentInfoTest, ExactMergedBytes) {
  answerWith({R"({"success":true,"data":{"components":[{"b":2,"a":1}],"icons":"no","z":1,)"
              R"("pagination":{"offset":0,"limit":1,"total":2,"hasMore":true}}})",
              R"({"success":true,"data":{"components":[{"id":2}],"variables":{"v":1},)"
              R"("pagination":{"offset":1,"limit":1,"total":2,"hasMore":false}}})"});
  EXPECT_EQ(body("?teamLibraryId=t"),
            R"({"data":{"batchInfo":{"batchCount":2,"batchSize":200,"totalComponents":2},"components":[{"a":1,"b":2},{"id":2}],)"
            R"("icons":[],"pagination":{"hasMore":false,"limit":2,"offset":0,"total":2},"variables":null,"z":1},)"
            R"("message":"Component info retrieved successfully","success":true,"timestamp":0})");
}

TEST_F(ComponentInfoTest, BatchSizeAndPropertyDetailsOptions) {
  Library lib;
  page_.answer = [lib](const std::string& r) { return std::optional<std::string>(lib.answer(r)); };
  // The limit is valid from 1 to 200. Zero, negative, larger and non-numeric values fall back to
  // 200 rather than being clamped, so -5 gives 200 and not 1; the last value decodes to 50 between
  // spaces and is trimmed.
  for (auto [q, limit] : {std::pair{"0", 200}, {"-5", 200}, {"201", 200}, {"abc", 200}, {"%2050%20", 50}}) {
    SCOPED_TRACE(q);
    page_.clear();
    get(std::string("?teamLibraryId=t&singleBatch=1&componentLimit=") + q);
    EXPECT_EQ(options().at(0), R"({"componentLimit":)" + std::to_string(limit) +
                                   R"(,"componentOffset":0,"includeIcons":true,"includePropertyDetails":true,"includeVariables":true})");
  }
  // An id starting with "local-" gets no paging options, even with singleBatch set, and honours
  // includePropertyDetails=false; any value that isn't recognised leaves it true. For other
  // libraries the details stay on whatever the query says. An offset of 400 turns icons and
  // variables off, as on a later page of the walk, and a negative offset becomes 0.
  struct Case {
    const char* query;
    const char* options;
  } cases[] = {
      {"?teamLibraryId=local-1&includePropertyDetails=false",
       R"({"includeIcons":true,"includePropertyDetails":false,"includeVariables":true})"},
      {"?teamLibraryId=local-1&includePropertyDetails=nope",
       R"({"includeIcons":true,"includePropertyDetails":true,"includeVariables":true})"},
      {"?teamLibraryId=local-1&singleBatch=1&componentOffset=400",
       R"({"includeIcons":true,"includePropertyDetails":true,"includeVariables":true})"},
      {"?teamLibraryId=lib&includePropertyDetails=false&singleBatch=true",
       R"({"componentLimit":200,"componentOffset":0,"includeIcons":true,"includePropertyDetails":true,"includeVariables":true})"},
      {"?teamLibraryId=lib&singleBatch=1&componentOffset=400",
       R"({"componentLimit":200,"componentOffset":400,"includeIcons":false,"includePropertyDetails":true,"includeVariables":false})"},
      {"?teamLibraryId=lib&singleBatch=1&componentOffset=-4",
       R"({"componentLimit":200,"componentOffset":0,"includeIcons":true,"includePropertyDetails":true,"includeVariables":true})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    page_.clear();
    get(c.query);
    ASSERT_EQ(page_.records().size(), 1u);
    EXPECT_EQ(options()[0], c.options);
  }
}

// hasMore is true here, yet no second page is fetched and no batchInfo is added, since a local
// library is not paged. Only the number's spelling changes, from 3.0 to 3.
TEST_F(ComponentInfoTest, LocalLibraryIsPassedOnAsThePageGaveIt) {
  answerWith({R"({"data":{"components":[1,2],"n":3.0,"pagination":{"hasMore":true}}})"});
  EXPECT_EQ(body("?teamLibraryId=local-x"),
            R"({"data":{"components":[1,2],"n":3,"pagination":{"hasMore":true}},)"
            R"("message":"Component info retrieved successfully","success":true,"timestamp":0})");
}

TEST_F(ComponentInfoTest, SingleBatchInfo) {
  // In these cases nextOffset is the start plus the larger of the limit and the component count,
  // and complete means it has reached the total. A usable pagination block supplies start, limit
  // and total; in the last case 20.7 is cut to 20, and 20 + 3 gives 23, below 99. Without one, or
  // with a limit such as "x", the query's offset and batch size count and the total is the number
  // of components: 0 + 30 gives 30. currentOffset stays the requested offset throughout.
  struct Case {
    const char* query;
    int comps;
    const char* pagination;  // nullptr: none
    const char* batchInfo;
  } cases[] = {
      {"&componentOffset=0", 200, R"({"offset":0,"limit":200,"total":450,"hasMore":true})",
       R"({"batchCount":1,"batchSize":200,"complete":false,"currentOffset":0,"nextOffset":200,"totalComponents":450})"},
      {"&componentOffset=0", 200, R"({"offset":0,"limit":200,"total":180,"hasMore":true})",
       R"({"batchCount":1,"batchSize":200,"complete":true,"currentOffset":0,"nextOffset":200,"totalComponents":180})"},
      {"&componentOffset=400", 50, nullptr,
       R"({"batchCount":1,"batchSize":200,"complete":true,"currentOffset":400,"nextOffset":600,"totalComponents":50})"},
      {"&componentLimit=10", 30, R"({"offset":5,"limit":"x","total":99,"hasMore":true})",
       R"({"batchCount":1,"batchSize":10,"complete":true,"currentOffset":0,"nextOffset":30,"totalComponents":30})"},
      {"&componentLimit=10", 3, R"({"offset":20.7,"limit":1,"total":99,"hasMore":true})",
       R"({"batchCount":1,"batchSize":10,"complete":false,"currentOffset":0,"nextOffset":23,"totalComponents":99})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.batchInfo);
    // The parentheses matter: they make c.comps copies of 1, where braces would make an array of
    // two elements.
    json::array comps(c.comps, json::value(1));
    json::object data{{"components", comps}};
    if (c.pagination) data["pagination"] = json::parse(c.pagination);
    answerWith({json::serialize(json::object{{"data", data}})});
    auto o = get(std::string("?teamLibraryId=t&singleBatch=t") + c.query);
    EXPECT_EQ(toJson(o["data"].as_object()["batchInfo"]), c.batchInfo);
  }
}

TEST_F(ComponentInfoTest, BrokenPaginationAndPageFailures) {
  const std::string missing =
      "Plugin response missing pagination; lumovant/plugin may not include server-side pagination support";
  // A pagination block counts as missing when it is absent, and also when its limit is a string
  // and hasMore is lacking. A limit of 0 with hasMore true gives a cursor that cannot advance. In
  // the two-page case the second answer reports offset 0 again where 200 was asked for, so the
  // walk fails instead of circling.
  struct Case {
    std::vector<std::string> answers;
    std::string message;
    size_t requests;
  } cases[] = {
      {{R"({"data":{"components":[]}})"}, missing, 1},
      {{R"({"data":{"components":[],"pagination":{"offset":0,"limit":"200","total":1}}})"}, missing, 1},
      {{R"({"data":{"components":[],"pagination":{"offset":0,"limit":0,"total":9,"hasMore":true}}})"},
       "Invalid pagination cursor from plugin", 1},
      {{R"({"data":{"components":[1],"pagination":{"offset":0,"limit":200,"total":900,"hasMore":true}}})",
        R"({"data":{"components":[1],"pagination":{"offset":0,"limit":200,"total":900,"hasMore":true}}})"},
       "Invalid pagination cursor from plugin", 2},
      {{R"({"data":{"components":[1],"pagination":{"offset":0,"limit":200,"total":900,"hasMore":true}}})",
        R"({"success":false,"error":"page broke"})"},
       "page broke", 2},
      {{R"({"success":false,"error":"boom","message":"other"})"}, "boom", 1},
      {{R"({"success":false,"message":"other"})"}, "other", 1},
      {{R"({"success":false,"error":"","message":"other"})"}, "getComponentInfo failed", 1},
      {{R"({"success":false,"error":5})"}, "getComponentInfo failed", 1},
      {{R"({"success": false, "message": "no online vx canvas."})"}, "no online vx canvas.", 1},
      {{"[1,2]"}, "answer is not a JSON object", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answers.back());
    page_.clear();
    answerWith(c.answers);
    auto o = get("?teamLibraryId=lib");
    EXPECT_EQ(toJson(o), R"({"message":)" + jsonString(c.message) + R"(,"success":false})");
    // answerWith() would go on repeating its last answer, so the exact count shows that the walk
    // stopped at the broken page.
    EXPECT_EQ(page_.records().size(), c.requests);
  }
  // Not JSON at all: the parser's reason, whatever its words.
  answerWith({"<html>"});
  auto o = get("?teamLibraryId=lib");
  EXPECT_EQ(o["success"], false);
  EXPECT_FALSE(o["message"].as_string().empty());
  // "data" that is no object reads as empty component data.
  answerWith({R"({"success":true,"data":"text"})"});
  EXPECT_EQ(body("?teamLibraryId=local-1"),
            R"({"data":{},"message":"Component info retrieved successfully","success":true,"timestamp":0})");
}

TEST_F(ComponentInfoTest, MissingLibraryAndTimeout) {
  // The id decodes to a single space and counts as missing, and the request is refused before
  // anything is sent to the page.
  auto r = httpRequest(server_->port(), "GET", "/api/getComponentInfo?teamLibraryId=%20");
  EXPECT_EQ(r.body, R"({"success": false, "message": "Missing teamLibraryId"})");
  EXPECT_TRUE(page_.records().empty());
  // An empty optional leaves the request unanswered, so the reply comes from the link's 300 ms
  // limit.
  page_.answer = [](const std::string&) { return std::optional<std::string>(); };
  r = httpRequest(server_->port(), "GET", "/api/getComponentInfo?teamLibraryId=x");
  EXPECT_EQ(r.body, R"({"success": false, "message": "timeout"})");
}

// With no first page to copy from, variables is an empty object rather than the null of a page
// that lacks them, and neither pagination nor batchInfo is added.
TEST(ComponentInfoMerge, NoPages) {
  EXPECT_EQ(toJson(mergeComponentInfoBatches({}, 200)), R"({"components":[],"icons":[],"variables":{}})");
}

}  // namespace
}  // namespace mcpbridge::test
