#include "font-parser/names.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

namespace fontdock::font_parser {

namespace {

std::atomic<bool> g_i18n{false};

constexpr std::uint16_t kChineseLanguages[] = {0x0804, 0x0C04, 0x1404, 0x0404, 0x1004};

const std::string* first_present(std::initializer_list<const std::optional<std::string>*> order) {
  for (const auto* c : order)
    if (c->has_value()) return &**c;
  return nullptr;
}

std::string or_empty(const std::string* s) { return s ? *s : std::string(); }

}  // namespace

void set_i18n(bool on) { g_i18n.store(on, std::memory_order_relaxed); }
bool i18n() { return g_i18n.load(std::memory_order_relaxed); }

std::string decode_name_record(const NameRecord& r) {
  const Bytes b = r.text.span();
  if (r.platform_id == 0 || (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1)))
    return opentype::name_record_text(r).value_or(std::string());
  if (r.encoding_id == 25) {
    if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
      return decode_utf8_lossy(b.subspan(3));
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decode_utf16_lossy(b.subspan(2), false);
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_utf16_lossy(b.subspan(2), true);
    return decode_gbk(b);
  }
  if (is_valid_utf8(b)) return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  return std::string();
}

NameCandidates name_candidates(std::span<const NameRecord> records) {
  const NameRecord* chinese = nullptr;
  for (std::uint16_t lang : kChineseLanguages) {
    for (const auto& r : records)
      if (r.platform_id == 3 && r.language_id == lang) {
        chinese = &r;
        break;
      }
    if (chinese) break;
  }
  if (!chinese)
    for (const auto& r : records)
      if (r.encoding_id == 25) {
        chinese = &r;
        break;
      }

  const NameRecord* english = nullptr;
  auto find = [&](auto pred) -> const NameRecord* {
    for (const auto& r : records)
      if (pred(r)) return &r;
    return nullptr;
  };
  english = find([](const NameRecord& r) { return r.platform_id == 3 && r.language_id == 0x0409; });
  if (!english)
    english = find([](const NameRecord& r) {
      return r.platform_id == 1 && r.encoding_id == 0 && r.language_id == 0;
    });
  if (!english)
    english = find([](const NameRecord& r) { return r.platform_id == 3 && r.language_id == 0x0809; });

  NameCandidates c;
  c.names.reserve(records.size());
  for (const auto& r : records) c.names.push_back(decode_name_record(r));
  // Each chosen record is one of `records`, so its text is already decoded.
  auto text_of = [&](const NameRecord* r) { return c.names[static_cast<std::size_t>(r - records.data())]; };
  if (english) c.english = text_of(english);
  if (chinese) c.chinese = text_of(chinese);
  if (!english && !chinese && !records.empty()) c.fallback = c.names.front();
  return c;
}

NameCandidates name_candidates(const opentype::FontFace& face, std::uint16_t name_id) {
  std::vector<NameRecord> kept;
  const std::uint16_t count = opentype::name_record_count(face);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto r = opentype::name_record(face, i);
    if (!r) break;
    if (r->name_id == name_id) kept.push_back(*r);
  }
  return name_candidates(kept);
}

FaceNames face_names(const opentype::FontFace& face) {
  // One walk of the table for all five IDs.
  std::vector<NameRecord> by_id[5];
  constexpr std::uint16_t kIds[5] = {6, 1, 16, 17, 2};
  const std::uint16_t count = opentype::name_record_count(face);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto r = opentype::name_record(face, i);
    if (!r) break;
    for (int k = 0; k < 5; ++k)
      if (r->name_id == kIds[k]) by_id[k].push_back(*r);
  }
  return FaceNames{name_candidates(by_id[0]), name_candidates(by_id[1]), name_candidates(by_id[2]),
                   name_candidates(by_id[3]), name_candidates(by_id[4])};
}

std::string choose_family(const NameCandidates& a, const NameCandidates& b) {
  return or_empty(first_present({&a.english, &a.chinese, &a.fallback, &b.english, &b.chinese, &b.fallback}));
}

std::string choose_localized_family(const NameCandidates& a, const NameCandidates& b) {
  return or_empty(first_present({&a.chinese, &a.english, &a.fallback, &b.chinese, &b.english, &b.fallback}));
}

std::string choose_style(const NameCandidates& a, const NameCandidates& b, const NameCandidates* inst) {
  if (inst) {
    if (inst->english) return *inst->english;
    if (inst->chinese) return *inst->chinese;
  }
  return or_empty(first_present({&a.english, &a.chinese, &a.fallback, &b.english, &b.chinese, &b.fallback}));
}

std::string choose_localized_style(const NameCandidates& a, const NameCandidates& b) {
  return or_empty(first_present({&a.chinese, &a.english, &b.chinese, &b.english}));
}

std::string remove_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != ' ') out.push_back(ch);
  return out;
}

std::string random_base_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(6, ' ');
  for (char& ch : out) ch = kAlphabet[pick(gen)];
  return out;
}

namespace {

std::string postscript_base(const FaceNames& n) {
  if (const auto* s = first_present({&n.postscript.english, &n.postscript.chinese, &n.family.english,
                                     &n.typo_family.english}))
    return *s;
  return random_base_name();
}

}  // namespace

std::string choose_postscript_name(const FaceNames& n, const NameCandidates* inst, bool collection) {
  if (collection) return or_empty(first_present({&n.postscript.english, &n.postscript.chinese}));
  std::string out = remove_spaces(postscript_base(n));
  out += '-';
  out += choose_style(n.typo_sub, n.subfamily, inst);
  return out;
}

std::string choose_used_postscript_name(const FaceNames& n, const NameCandidates* inst, bool collection) {
  std::string others;
  std::set<std::string_view> seen;
  for (const auto& text : n.postscript.names) {
    if (n.postscript.english && text == *n.postscript.english) continue;
    if (!seen.insert(text).second) continue;
    if (!others.empty()) others += ',';
    others += text;
  }
  if (collection) return others;
  std::string base = postscript_base(n);
  std::string out = remove_spaces(std::string_view(base).substr(0, base.find('-')));
  out += '-';
  out += choose_style(n.typo_sub, n.subfamily, inst);
  out += ',';
  out += base;
  if (!others.empty()) {
    out += ',';
    out += others;
  }
  return out;
}

}  // namespace fontdock::font_parser
