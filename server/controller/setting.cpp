#include "server/controller/setting.hpp"

#include "server/context/mod.hpp"
#include "server/http/multipart.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace fontdock::controller {
namespace {

http::Response white_list_response(const std::vector<std::string>& hosts) {
  boost::json::array list;
  for (const auto& h : hosts) list.emplace_back(h);
  boost::json::object o;
  o["whiteList"] = std::move(list);
  return http::Response::json(boost::json::serialize(o));
}

http::Response invalid_boundary() {
  return http::Response::text(400, std::string(http::kInvalidBoundary), "text/plain; charset=utf-8");
}

// The text of the first readable part with this name; an error of the form
// ends the reading as if the parts had ended.
http::awaitable<std::optional<std::string>> form_text(http::Request& req, const std::string& boundary,
                                                      std::string_view name) {
  http::MultipartReader form(req, boundary);
  try {
    while (auto part = co_await form.next_part())
      if (part->name == name) co_return co_await form.read_text();
  } catch (const http::MultipartError&) {
  }
  co_return std::nullopt;
}

// A change that could not be stored, and why: the settings page shows it.
http::Response not_saved(const std::string& error) {
  return http::Response::text(500, "The list was not saved: " + error + ".", "text/plain; charset=utf-8");
}

// The page's Add and Remove buttons must not be clickable through another
// site's frame.
void refuse_framing(http::Response& res) {
  res.headers.set("content-security-policy", "frame-ancestors 'none'");
  res.headers.set("x-frame-options", "DENY");
}

}  // namespace

http::awaitable<http::Response> settings_page(http::Request&) {
  auto file = co_await utils::spawn_blocking([] { return http::FileBody::open("assets/settings-page.html"); });
  if (!file) {
    auto res = http::Response::empty(400);
    refuse_framing(res);
    co_return res;
  }
  http::Response res{200, {}, std::move(*file)};
  res.headers.set("content-type", "text/html");
  refuse_framing(res);
  co_return res;
}

http::awaitable<http::Response> get_white_list(http::Request& req) {
  std::vector<std::string> hosts;
  {
    auto list = co_await req.context->white_list->read();
    hosts = list->user_hosts();
  }
  co_return white_list_response(hosts);
}

http::awaitable<http::Response> make_settings(http::Request& req) {
  auto boundary = http::form_boundary(req);
  if (!boundary) co_return invalid_boundary();
  auto text = co_await form_text(req, *boundary, "hosts");
  if (!text || text->empty()) co_return http::Response::json(R"({"hosts":""})");

  // Every line must be a web origin; one that is not fails the whole form,
  // so nothing of it is stored.
  auto lines = context::split_lines(*text);
  std::string refused;
  for (auto& line : lines) {
    auto checked = context::origin_line(line);
    if (!checked.error.empty()) {
      if (!refused.empty()) refused += '\n';
      refused += fmt::format("{} is not a web origin: {}.", utils::dbg(line), checked.error);
    }
    line = std::move(checked.origin);
  }
  if (!refused.empty()) co_return http::Response::text(400, std::move(refused), "text/plain; charset=utf-8");

  std::vector<std::string> hosts;
  std::optional<std::string> failure;
  {
    auto list = co_await req.context->white_list->write();
    failure = co_await utils::spawn_blocking([&] { return list->ready_for_change(); });
    auto before = list->hosts;
    bool stored = false;  // a save of this form went through
    for (auto& line : lines) {
      if (failure) break;
      list->hosts.insert(line);
      failure = co_await utils::spawn_blocking([&] { return list->save(); });
      stored = stored || !failure;
    }
    // A failed form adds nothing: not to the list in force, and not to the
    // file, should an earlier line of it have been stored.
    if (failure) {
      list->hosts = std::move(before);
      if (stored) co_await utils::spawn_blocking([&] { return list->save(); });
    }
    hosts = list->user_hosts();
  }
  if (failure) co_return not_saved(*failure);
  co_return white_list_response(hosts);
}

http::awaitable<http::Response> remove_host(http::Request& req) {
  auto boundary = http::form_boundary(req);
  if (!boundary) co_return invalid_boundary();
  auto text = co_await form_text(req, *boundary, "host");

  std::vector<std::string> hosts;
  std::optional<std::string> failure;
  {
    auto list = co_await req.context->white_list->write();
    if (text) failure = co_await utils::spawn_blocking([&] { return list->ready_for_change(); });
    if (text && !failure) {
      const bool removed = list->hosts.erase(*text) > 0;
      failure = co_await utils::spawn_blocking([&] { return list->save(); });
      // What could not be stored is not in force either.
      if (failure && removed) list->hosts.insert(*text);
    }
    hosts = list->user_hosts();
  }
  if (failure) co_return not_saved(*failure);
  co_return white_list_response(hosts);
}

}  // namespace fontdock::controller
