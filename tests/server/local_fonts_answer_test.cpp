// GET /local-fonts keeps its written answer between requests: after every
// change of the catalogue it must still give the bytes a fresh write gives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <set>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/context/watcher_directories.hpp"
#include "server/controller/local_fonts.hpp"
#include "tests/server/mac_tree.hpp"

namespace asio = boost::asio;
using namespace fontdock;

namespace {

utils::FontInfo file(const std::string& path, const std::string& tag, std::vector<std::string> faces) {
  utils::FontInfo f;
  f.font_path = path;
  f.tag = tag;
  for (auto& name : faces) {
    utils::FontDetails d;
    d.path = path;
    d.postscript_name = name;
    d.family = "Family of " + name;
    d.weight = 400;
    f.info.push_back(d);
  }
  return f;
}

// A context whose user font folders do not exist, so the route takes its short road.
class LocalFontsAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_shared<context::Context>();
    ctx_->font_state = std::make_shared<context::FontState>();
    ctx_->watcher_directories = std::make_shared<utils::RwLock<context::WatcherDirectories>>(io_.get_executor());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    // Hops to other threads leave the context idle for a moment: run it until the task is done.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return done.get();
  }

  void change(std::function<void(context::FontsLocalMap&)> edit) {
    run([](auto map, auto edit) -> asio::awaitable<int> {
      auto guard = co_await map->write();
      edit(*guard);
      co_return 0;
    }(ctx_->font_state->fonts_local_map, std::move(edit)));
  }

  std::string answer() {
    return run([](auto ctx) -> asio::awaitable<std::string> {
      http::Request req;
      req.context = ctx;
      auto res = co_await controller::local_fonts_entry(req);
      EXPECT_EQ(res.status, 200u);
      co_return std::string(res.body_text());
    }(ctx_));
  }

  // The answer written afresh from the catalogue as it is now.
  std::string fresh() {
    auto records = run(controller::local_fonts(ctx_));
    std::string out;
    EXPECT_FALSE(utils::serialize_font_list(records, out));
    return out;
  }

  test::MacTree mac_;
  asio::io_context io_;
  std::shared_ptr<context::Context> ctx_;
};

TEST_F(LocalFontsAnswer, FollowsEveryChangeOfTheCatalogue) {
  using Map = context::FontsLocalMap;
  auto put = [](utils::FontInfo f) {
    return [f](Map& m) { m.insert_or_assign(utils::PathKey(f.font_path), f); };
  };
  struct Step {
    const char* what;
    std::function<void(Map&)> edit;
    std::set<std::string> faces;  // postscript names answered afterwards
  };
  const Step steps[] = {
      {"empty catalogue", [](Map&) {}, {}},
      {"a user file with two faces", put(file("/u/A.ttc", "user", {"A-Regular", "A-Bold"})), {"A-Regular", "A-Bold"}},
      {"a system file", put(file("/s/B.ttf", "system", {"B"})), {"A-Regular", "A-Bold", "B"}},
      {"a font manager's file", put(file("/z/C.ttf", "ziyou", {"C"})), {"A-Regular", "A-Bold", "B"}},
      {"the user file re-read with one face", put(file("/u/A.ttc", "user", {"A-Light"})), {"A-Light", "B"}},
      {"the system file removed", [](Map& m) { m.erase(utils::PathKey("/s/B.ttf")); }, {"A-Light"}},
      {"a write that changes nothing", [](Map&) {}, {"A-Light"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    change(step.edit);
    auto first = answer();
    EXPECT_EQ(first, fresh());
    EXPECT_EQ(answer(), first);  // asked again with nothing changed
    std::set<std::string> names;
    auto parsed = boost::json::parse(first);
    for (const auto& face : parsed.as_array())
      names.insert(std::string(face.at("postscriptName").as_string()));
    EXPECT_EQ(names, step.faces);
  }
}

}  // namespace
