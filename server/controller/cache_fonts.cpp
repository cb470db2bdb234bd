#include "server/controller/cache_fonts.hpp"

#include <vector>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> cache_fonts(http::Request& req) {
  std::vector<context::FontCache> records;
  {
    auto map = co_await req.context->font_state->fonts_cache_map->read();
    records.reserve(map->size());
    for (const auto& [path, record] : *map) records.push_back(record);
  }
  std::string out = "[";
  for (const auto& record : records) {
    std::string one;
    // Only a path that is not UTF-8 can fail, and such a record cannot be answered.
    if (context::serialize_font_cache(record, one)) continue;
    if (out.size() > 1) out += ',';
    out += one;
  }
  out += ']';
  co_return http::Response::json(std::move(out));
}

}  // namespace fontdock::controller
