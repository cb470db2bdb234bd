#include "server/utils/get_font_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "font-parser/text_decode.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mapped_file.hpp"
#include "server/utils/text.hpp"

namespace fontdock::utils {

namespace {

using json::append_json_string;

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

JsonError append_path(std::string& out, std::string_view path) {
  if (!is_valid_utf8(path)) return std::string(kInvalidPath);
  append_json_string(out, path);
  return std::nullopt;
}

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

}  // namespace

JsonError serialize_system_time(const SystemTime& time, std::string& out) {
  if (time.secs < 0) return std::string("SystemTime must be later than UNIX_EPOCH");
  out += "{\"secs_since_epoch\":";
  append_json_u64(out, static_cast<std::uint64_t>(time.secs));
  out += ",\"nanos_since_epoch\":";
  append_json_u64(out, time.nanos);
  out.push_back('}');
  return std::nullopt;
}

namespace {

// The stored and the answer form of a face differ in key names and in the
// order of the last two flags only.
using FaceKeys = std::array<std::string_view, 14>;
constexpr FaceKeys kStoredKeys{"path",   "postscript_name",  "used_post_script_name", "width",
                               "weight", "style",            "family",                "localized_family",
                               "localized_style", "italic",  "monospace",             "cover_url",
                               "is_variable", "is_system"};
constexpr FaceKeys kAnswerKeys{"path",   "postscriptName", "usedPostScriptName", "width",
                               "weight", "style",          "family",             "localizedFamily",
                               "localizedStyle", "italic", "monospace",          "coverUrl",
                               "isSystem", "isVariable"};

template <class Face>
JsonError write_face(const Face& r, const FaceKeys& k, bool system_first, std::string& out) {
  out.push_back('{');
  key(out, k[0], true);
  if (auto e = append_path(out, r.path)) return e;
  key(out, k[1]);
  append_json_string(out, r.postscript_name);
  key(out, k[2]);
  append_json_string(out, r.used_post_script_name);
  key(out, k[3]);
  append_json_f32(out, r.width);
  key(out, k[4]);
  append_json_f32(out, r.weight);
  key(out, k[5]);
  append_json_string(out, r.style);
  key(out, k[6]);
  append_json_string(out, r.family);
  key(out, k[7]);
  append_json_string(out, r.localized_family);
  key(out, k[8]);
  append_json_string(out, r.localized_style);
  key(out, k[9]);
  append_json_bool(out, r.italic);
  key(out, k[10]);
  append_json_bool(out, r.monospace);
  key(out, k[11]);
  append_json_string(out, r.cover_url);
  key(out, k[12]);
  append_json_bool(out, system_first ? r.is_system : r.is_variable);
  key(out, k[13]);
  append_json_bool(out, system_first ? r.is_variable : r.is_system);
  out.push_back('}');
  return std::nullopt;
}

}  // namespace

JsonError serialize_font_details(const FontDetails& r, std::string& out) {
  return write_face(r, kStoredKeys, false, out);
}

JsonError serialize_font_info(const FontInfo& r, std::string& out) {
  out.push_back('{');
  key(out, "file_type", true);
  append_json_string(out, r.file_type);
  key(out, "size");
  append_json_u64(out, r.size);
  key(out, "created");
  if (auto e = serialize_system_time(r.created, out)) return e;
  key(out, "modified");
  if (auto e = serialize_system_time(r.modified, out)) return e;
  key(out, "font_path");
  if (auto e = append_path(out, r.font_path)) return e;
  key(out, "tag");
  append_json_string(out, r.tag);
  key(out, "info");
  out.push_back('[');
  for (std::size_t i = 0; i < r.info.size(); ++i) {
    if (i) out.push_back(',');
    if (auto e = serialize_font_details(r.info[i], out)) return e;
  }
  out += "]}";
  return std::nullopt;
}

JsonError serialize_font_details_response(const FontDetailsResponse& r, std::string& out) {
  return write_face(r, kAnswerKeys, true, out);
}

JsonError serialize_font_list(const std::vector<FontDetailsResponse>& records, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    if (auto e = serialize_font_details_response(records[i], out)) return e;
  }
  out.push_back(']');
  return std::nullopt;
}

FontInfo StoredFontInfo::to_font_info() && {
  auto time = [](const json::SystemTime& t) { return SystemTime{static_cast<std::int64_t>(t.secs), t.nanos}; };
  return FontInfo{std::move(file_type), size,           time(created), time(modified),
                  std::move(font_path), std::move(tag), std::move(info), {}};
}

std::vector<FontDetails> deserialize_font_details(std::string_view text) {
  return json::parse<std::vector<FontDetails>>(text);
}

FontInfo deserialize_font_info(std::string_view text) { return json::parse<StoredFontInfo>(text).to_font_info(); }

FontDetailsResponse to_font_details_response(const FontInfo& file, const FontDetails& f) {
  return FontDetailsResponse{file.font_path, f.postscript_name, f.used_post_script_name, f.width,
                             f.weight,       f.style,           f.family,                f.localized_family,
                             f.localized_style, f.italic,       f.monospace,             f.cover_url,
                             f.is_system,    f.is_variable};
}

std::string catalogue_text(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  return font_parser::decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
}

namespace {

bool in_range(const struct statx_timestamp& t) { return t.tv_nsec <= 999'999'999u; }

SystemTime to_time(const struct statx_timestamp& t) { return SystemTime{t.tv_sec, t.tv_nsec}; }

}  // namespace

namespace {

std::variant<FileMetadata, std::string> metadata_at(int dir, const char* path, int flags) {
  struct statx st {};
  if (statx(dir, path, AT_STATX_SYNC_AS_STAT | flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return io_error_text(std::error_code(errno, std::system_category()));
  FileMetadata m;
  const unsigned type = st.stx_mode & S_IFMT;
  m.file_type = type == S_IFDIR ? "directory" : type == S_IFREG ? "file" : "unknown";
  if (!in_range(st.stx_mtime) || !in_range(st.stx_atime)) return std::string("invalid timestamp");
  m.modified = to_time(st.stx_mtime);
  m.changed = in_range(st.stx_ctime) ? to_time(st.stx_ctime) : m.modified;
  // A file system without birth times, or one out of range: the modification time.
  m.created = (st.stx_mask & STATX_BTIME) && in_range(st.stx_btime) ? to_time(st.stx_btime) : m.modified;
  m.size = st.stx_size;
  m.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  m.inode = st.stx_ino;
  return m;
}

}  // namespace

std::variant<FileMetadata, std::string> get_file_metadata(const std::string& path) {
  return metadata_at(AT_FDCWD, path.c_str(), 0);
}

std::variant<FileMetadata, std::string> get_file_metadata(int fd) { return metadata_at(fd, "", AT_EMPTY_PATH); }

FileStamp stamp_of(const FontInfo& r) { return {r.device, r.inode, r.size, r.created, r.modified, r.changed}; }

FileStamp stamp_of(const FileMetadata& m) { return {m.device, m.inode, m.size, m.created, m.modified, m.changed}; }

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::utils::get_font_info";


bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a temporary file beside the preview and renames it into place, so
// that two faces writing one name never leave a mixed file. Previews are
// rewritten on every scan, so no flush to disk is waited for.
bool write_preview(const std::string& path, std::string_view content) {
  const auto slash = path.rfind('/');
  TempFile tmp;
  if (create_temp_file(slash == std::string::npos ? std::string() : path.substr(0, slash), tmp)) return false;
  bool ok = write_all(tmp.fd, content);
  ok = ok && ::rename(tmp.path.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.path.c_str());
  return ::close(tmp.fd) == 0 && ok;
}

// Files up to this size are copied into a buffer that the thread keeps;
// larger ones are mapped. Mapping and unmapping change the address space,
// which every other thread of the process then waits for: with hundreds of
// small fonts read at once, that waiting set the pace, not the reading.
constexpr std::size_t kCopiedSize = std::size_t(1) << 20;

// The bytes of one font file, copied or mapped.
class FontBytes {
 public:
  // Nothing when the file cannot be opened, is no regular file, or cannot be
  // read or mapped whole.
  static std::optional<FontBytes> open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool small = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                       static_cast<std::uint64_t>(st.st_size) <= kCopiedSize;
    if (!small) {
      ::close(fd);
      auto mapped = MappedFile::open(path);
      if (!mapped) return std::nullopt;
      return FontBytes(std::move(*mapped));
    }
    static thread_local auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopiedSize);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = ::pread(fd, buffer.get() + have, size - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank while it was read is not read.
    if (have < size) return std::nullopt;
    return FontBytes(std::span<const std::uint8_t>(buffer.get(), size));
  }

  std::span<const std::uint8_t> bytes() const { return mapped_ ? mapped_->bytes() : copied_; }
  // True when a mapped file shrank under the reader (see MappedFile).
  bool damaged() const { return mapped_ && mapped_->damaged(); }

 private:
  explicit FontBytes(MappedFile mapped) : mapped_(std::move(mapped)) {}
  explicit FontBytes(std::span<const std::uint8_t> copied) : copied_(copied) {}

  std::optional<MappedFile> mapped_;
  std::span<const std::uint8_t> copied_;  // the thread's buffer, valid until its next file
};

}  // namespace

std::string preview_stem(std::string_view postscript_name) {
  std::string out(postscript_name);
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

FontDetails get_font_info(font_parser::FontRecord record, const std::string& path) {
  std::string cover_url;
  if (!record.family_svg.empty() && !record.style_svg.empty()) {
    const std::filesystem::path& dir = PATH_SVG_DIR.get();
    const std::string dir_text = catalogue_text(dir.native());
    const std::string stem = preview_stem(record.postscript_name);
    const std::string family_file = dir_text + "/" + stem + "-family.svg";
    const std::string style_file = dir_text + "/" + stem + "-style.svg";
    std::error_code ec;
    bool ready = true;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      // Another task may have created it meanwhile. A folder that cannot even
      // be examined (a link loop) is a failure to create, not an exception.
      std::error_code probe;
      if (ec && !std::filesystem::is_directory(dir, probe)) {
        log_warn(kTarget, "[get_font_info] Fail to create svg directory: {}", dir_text);
        ready = false;
      }
    }
    if (ready) {
      const bool family_ok = write_preview(family_file, record.family_svg);
      const bool style_ok = write_preview(style_file, record.style_svg);
      if (family_ok && style_ok)
        cover_url = family_file + "?style=" + style_file;
      else
        log_warn(kTarget, "[get_font_info] Fail to save svg file: {}, {}", family_file, style_file);
    }
  }
  FontDetails d;
  d.path = path;
  d.postscript_name = std::move(record.postscript_name);
  d.used_post_script_name = std::move(record.used_post_script_name);
  d.width = record.width;
  d.weight = record.weight;
  d.style = std::move(record.style);
  d.family = std::move(record.family);
  d.localized_family = std::move(record.localized_family);
  d.localized_style = std::move(record.localized_style);
  d.italic = record.italic;
  d.monospace = record.monospace;
  d.cover_url = std::move(cover_url);
  d.is_variable = record.is_variable;
  d.is_system = is_system_font(path);
  return d;
}

std::variant<FontInfo, std::string> build_font_info(const std::string& path) {
  std::string path_text = catalogue_text(path);
  auto meta = get_file_metadata(path);
  if (auto* err = std::get_if<std::string>(&meta)) return "Fail to get metadata: " + *err;
  if (!is_font_file(path)) return path_text + " is not a font file path";
  std::string tag = get_font_tag(path);
  const bool all_faces = tag == "ziyou" || tag == "ifonts";
  bool cut_short = false;
  std::vector<font_parser::FontRecord> records;
  // The record's size, times and identity must be those of the bytes read:
  // a file replaced or rewritten meanwhile is read again, once.
  for (int attempt = 0;; ++attempt) {
    // Only regular files are read: a FIFO, a device or a folder with a font
    // name cannot be. The opened file is checked again.
    auto& m = std::get<FileMetadata>(meta);
    if (m.file_type != "file") return "Fail to read font file: " + path_text;
    auto file = FontBytes::open(path);
    if (!file) return "Fail to read font file: " + path_text;
    records = font_parser::font_parse(file->bytes(), IS_I18N.get(), all_faces, cut_short);
    // A mapped file shrank under the parser, which then read zeros.
    if (file->damaged()) return "Fail to read font file: " + path_text;
    file.reset();
    auto after = get_file_metadata(path);
    auto* now = std::get_if<FileMetadata>(&after);
    if (!now) return "Fail to read font file: " + path_text;
    if (stamp_of(m) == stamp_of(*now)) break;
    if (attempt == 1) return "Fail to read font file: " + path_text;
    meta = std::move(after);
  }
  auto& m = std::get<FileMetadata>(meta);
  if (cut_short)
    log_warn(kTarget, "[build_font_info] {} holds more than {} faces or named instances, the rest are not read",
             path_text, font_parser::kMaxRecordsPerFile);

  FontInfo info;
  info.file_type = std::move(m.file_type);
  info.size = m.size;
  info.created = m.created;
  info.modified = m.modified;
  info.changed = m.changed;
  info.device = m.device;
  info.inode = m.inode;
  info.font_path = std::move(path_text);
  info.tag = std::move(tag);
  info.info.reserve(records.size());
  for (auto& r : records) info.info.push_back(get_font_info(std::move(r), path));
  return info;
}

std::vector<std::variant<FontInfo, std::string>> build_font_infos(std::vector<std::string> paths) {
  std::vector<std::variant<FontInfo, std::string>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(build_font_info(p));
  return out;
}

}  // namespace fontdock::utils
