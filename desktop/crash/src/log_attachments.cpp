#include "tw2/crash/log_attachments.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "tw2/logging/scrub.hpp"

namespace tw2::crash {
namespace fs = std::filesystem;

bool is_numbered_archive(std::string_view file_name) {
  if (!file_name.ends_with(".log")) return false;
  auto stem = file_name.substr(0, file_name.size() - 4);
  auto dot = stem.find('.');
  if (dot == std::string_view::npos) return false;
  auto rest = stem.substr(dot + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

std::optional<std::string> read_tail(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(in.tellg());
  std::size_t start = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(size - start, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<Attachment> collect_log_attachments(const fs::path& log_dir) {
  std::vector<Attachment> out;
  std::error_code ec;
  // Advanced with error codes: the range form throws when a read fails in
  // the middle of a folder, and that would cost the whole report.
  fs::directory_iterator channels(log_dir, ec);
  for (; !ec && channels != fs::directory_iterator(); channels.increment(ec)) {
    const fs::directory_entry& channel = *channels;
    std::error_code type_ec;
    if (!channel.is_directory(type_ec)) continue;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    std::error_code list_ec;
    for (fs::directory_iterator it(channel.path(), list_ec); !list_ec && it != fs::directory_iterator();
         it.increment(list_ec)) {
      const fs::directory_entry& entry = *it;
      std::string name = tw2::logging::to_valid_utf8(entry.path().filename().native());
      if (!name.ends_with(".log") || is_numbered_archive(name)) continue;
      std::error_code time_ec;
      auto written = entry.last_write_time(time_ec);
      if (time_ec) continue;
      if (!newest || written >= newest_time) {
        newest = entry.path();
        newest_time = written;
      }
    }
    if (!newest) continue;
    auto bytes = read_tail(*newest, kMaxLogAttachment);
    if (!bytes) continue;
    // Logs hold remote addresses and command lines: the same rules as the log bus.
    out.push_back({tw2::logging::to_valid_utf8(channel.path().filename().native()) + "-" +
                       tw2::logging::to_valid_utf8(newest->filename().native()),
                   "text/plain", tw2::logging::scrub_text(*bytes)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Attachment& a, const Attachment& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> read_crash_user(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The id is sent as JSON text; bytes that are not UTF-8 are no readable id.
  if (tw2::logging::to_valid_utf8(text) != text) return std::nullopt;
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace tw2::crash
