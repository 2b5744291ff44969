#include "tw2/ignore/ignore_block.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ignore_file_io.hpp"
#include "tw2/ignore/engine_projects.hpp"
#include "tw2/ignore/rule_match.hpp"
#include "tw2/settings/contained_path.hpp"
#include "tw2/settings/project_settings.hpp"
#include "vossel/error_set/utf16.hpp"
#include "vossel/error_set/utf8.hpp"

namespace tw2::ignore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsRelPath = ".tw/project.ini";

// Unicode white space too, as the engine's filter trims the lines it reads.
std::string_view trim(std::string_view s) { return vossel::error_set::trim_white_space(s); }

struct Line {
  std::size_t begin;  // offset of the line's first byte
  std::string_view text;  // without its "\n"
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({start, text.substr(start, end - start)});
    start = end + 1;
  }
  return lines;
}

std::string_view line_ending_of(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

// What closes the file's last line, if anything. A line cut off after its
// "\r" lacks only the "\n": another "\r" would leave git a rule ending in one,
// which no longer matches what it did.
std::string_view missing_line_end(std::string_view text, std::string_view eol) {
  if (text.empty() || text.ends_with('\n')) return {};
  return text.ends_with('\r') ? "\n" : eol;
}

// Index of the marker line that the new lines go in front of, if the file's
// last non-blank line is the end marker of a block that was opened.
std::optional<std::size_t> open_block_end(const std::vector<Line>& lines) {
  std::size_t i = lines.size();
  while (i > 0 && trim(lines[i - 1].text).empty()) --i;
  if (i == 0 || trim(lines[i - 1].text) != kIgnoreBlockEnd) return std::nullopt;
  const std::size_t end = i - 1;
  for (std::size_t k = end; k > 0; --k) {
    const std::string_view t = trim(lines[k - 1].text);
    if (t == kIgnoreBlockBegin) return end;
    if (t == kIgnoreBlockEnd) return std::nullopt;
  }
  return std::nullopt;
}

std::string normalized_rel(std::string_view p) {
  std::string s(p);
  std::ranges::replace(s, '\\', '/');
  return fs::path(s).lexically_normal().generic_string();
}

// "/p/x/.gitignore" relative to "/p/x" or "/p/x/".
std::string relative_to(const fs::path& path, const fs::path& folder) {
  fs::path base = folder.lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  return path.lexically_normal().lexically_relative(base).generic_string();
}

// The file's text as UTF-8, and how to give it back its own form. Editors on
// Windows save UTF-16 with a mark; the engine reads that, and lines appended
// in UTF-8 would leave it a file it can no longer decode.
struct IgnoreText {
  std::string text{};
  std::string_view mark{};  // byte-order mark to write back, if any
  std::optional<bool> utf16_big_endian{};
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Nothing when a marked UTF-16 file does not decode: rewriting it would
// damage what the user has.
std::optional<IgnoreText> decode_ignore_file(std::string bytes) {
  // FF FE 00 00 is UTF-32, which the engine refuses: left as the bytes it is.
  const bool utf32 = bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4));
  for (const auto& [mark, big_endian] : {std::pair{kUtf16LeMark, false}, std::pair{kUtf16BeMark, true}}) {
    if (utf32 || !bytes.starts_with(mark)) continue;
    auto text = vossel::error_set::decode_utf16(std::string_view(bytes).substr(mark.size()), big_endian);
    if (!text) return std::nullopt;
    return IgnoreText{.text = std::move(*text), .mark = mark, .utf16_big_endian = big_endian};
  }
  // Without this the mark would be part of the first line, which then never
  // equals a rule line.
  if (bytes.starts_with(kUtf8Mark)) return IgnoreText{.text = bytes.substr(kUtf8Mark.size()), .mark = kUtf8Mark};
  return IgnoreText{.text = std::move(bytes)};
}

std::string encode_ignore_file(const IgnoreText& form, std::string_view text) {
  std::string out(form.mark);
  if (form.utf16_big_endian) {
    out += vossel::error_set::encode_utf16(text, *form.utf16_big_endian);
  } else {
    out += text;
  }
  return out;
}

}  // namespace

std::string add_ignore_lines(std::string_view current, std::span<const std::string> new_lines) {
  const std::string_view eol = line_ending_of(current);
  std::string added;
  for (const std::string& l : new_lines) {
    added += l;
    added += eol;
  }
  const std::vector<Line> lines = split_lines(current);
  if (const auto end = open_block_end(lines)) {
    const std::size_t at = lines[*end].begin;
    std::string out;
    out.reserve(current.size() + added.size() + eol.size());
    out.append(current.substr(0, at));
    out += added;
    out.append(current.substr(at));
    out += missing_line_end(out, eol);
    return out;
  }
  std::string out(current);
  if (!out.empty()) {
    out += missing_line_end(out, eol);
    out += eol;
  }
  out += kIgnoreBlockBegin;
  out += eol;
  out += added;
  out += kIgnoreBlockEnd;
  out += eol;
  return out;
}

std::expected<std::vector<std::string>, IgnoreError> apply_ignore_block(const fs::path& project_folder,
                                                                        const IgnoreWriter& writer,
                                                                        std::span<const std::string> selected_paths,
                                                                        std::span<const std::string> accepted_ids,
                                                                        std::span<const std::string> declined_ids) {
  // Accepted rules, in the order of the answers.
  std::vector<const IgnoreRule*> accepted;
  for (const std::string& id : accepted_ids) {
    if (const IgnoreRule* rule = find_ignore_rule(id)) accepted.push_back(rule);
  }
  std::vector<EngineProject> projects;
  if (!accepted.empty()) projects = detect_engine_projects(project_folder);

  // Declined ids join the project's list once each. They are stored last, so
  // a failure on the ignore file keeps them out too.
  const fs::path settings_path = settings::shared_project_ini_path(project_folder);
  const bool store_declined = !declined_ids.empty();
  if (store_declined && settings::write_leads_outside(project_folder, settings_path))
    return std::unexpected(IgnoreError{.kind = IgnoreError::Kind::LinkOutsideProject, .path = settings_path});
  const fs::path ignore_path = writer.ignore_file_path(project_folder);
  if (!accepted.empty() && settings::write_leads_outside(project_folder, ignore_path))
    return std::unexpected(IgnoreError{.kind = IgnoreError::Kind::LinkOutsideProject, .path = ignore_path});
  if (store_declined) {
    // One level only: a project folder that went away must not come back
    // as an empty folder holding nothing but these settings.
    std::error_code ec;
    fs::create_directory(settings_path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          IgnoreError{.kind = IgnoreError::Kind::CreateSettingsFolder, .path = settings_path.parent_path(), .code = ec});
    }
  }

  std::vector<std::string> extra_paths;
  std::vector<std::string> changed_files;

  // The ignore file.
  if (!accepted.empty()) {
    // Held from reading the file to replacing it, so two commits of this
    // process never drop each other's lines.
    static std::mutex ignore_file_mutex;
    std::lock_guard ignore_file_lock(ignore_file_mutex);
    auto read = detail::read_whole_file(ignore_path);
    if (!read) {
      return std::unexpected(
          IgnoreError{.kind = IgnoreError::Kind::ReadIgnoreFile, .path = ignore_path, .code = read.error()});
    }
    auto decoded = decode_ignore_file(read->value_or(std::string()));
    if (!decoded) {
      return std::unexpected(IgnoreError{.kind = IgnoreError::Kind::ReadIgnoreFile,
                                         .path = ignore_path,
                                         .code = std::make_error_code(std::errc::illegal_byte_sequence)});
    }
    const std::string& current = decoded->text;
    if (auto conflict = writer.find_conflict(current)) {
      return std::unexpected(IgnoreError{.kind = IgnoreError::Kind::Conflict,
                                         .path = ignore_path,
                                         .line = std::move(conflict->line),
                                         .line_number = conflict->line_number});
    }

    std::vector<std::string> present;
    for (const Line& l : split_lines(current)) present.emplace_back(trim(l.text));

    bool produced_any = false;
    std::vector<std::string> new_lines;
    auto add_line = [&](std::string line) {
      produced_any = true;
      if (std::ranges::find(present, line) != present.end()) return;
      if (std::ranges::find(new_lines, line) != new_lines.end()) return;
      new_lines.push_back(std::move(line));
    };
    for (const IgnoreRule* rule : accepted) {
      if (!rule->anchored) {
        add_line(writer.format_rule_line(*rule, std::nullopt));
        continue;
      }
      for (const EngineProject& p : projects) {
        if (p.kind == rule->engine) add_line(writer.format_rule_line(*rule, p.path));
      }
    }

    const std::string ignore_rel = relative_to(ignore_path, project_folder);
    if (!new_lines.empty()) {
      const std::string bytes = encode_ignore_file(*decoded, add_ignore_lines(current, new_lines));
      if (auto written = detail::write_file_atomically(ignore_path, bytes); !written) {
        return std::unexpected(
            IgnoreError{.kind = IgnoreError::Kind::WriteIgnoreFile, .path = ignore_path, .code = written.error()});
      }
      changed_files.push_back(ignore_rel);
    }
    // Even when every line was already there, the file belongs in the commit:
    // the user may have added the lines by hand without committing them.
    if (produced_any) extra_paths.push_back(ignore_rel);
  }

  // The declined ids. Read, changed and saved under the settings lock so
  // that a concurrent change of another field is not lost.
  if (store_declined) {
    auto append_declined = [&](settings::ProjectSettings& project_settings) {
      auto& list = project_settings.declined_ignore_rules;
      if (!list) list.emplace();
      for (const std::string& raw : declined_ids) {
        const std::string_view id = trim(raw);
        if (id.empty()) continue;
        if (std::ranges::find(*list, id) == list->end()) list->emplace_back(id);
      }
    };
    if (auto saved = settings::update_project_settings(settings_path, append_declined); !saved) {
      return std::unexpected(IgnoreError{.kind = IgnoreError::Kind::SaveSettings,
                                         .path = settings_path,
                                         .code = saved.error().code,
                                         .settings_error = saved.error(),
                                         .changed_files = std::move(changed_files)});
    }
    extra_paths.emplace_back(kSettingsRelPath);
  }

  // The new selection.
  const IgnoreMatcher matcher(projects);
  std::vector<std::string> result;
  result.reserve(selected_paths.size() + extra_paths.size());
  for (const std::string& path : selected_paths) {
    // With no rule accepted nothing is dropped, and no path needs normalizing:
    // on a selection of thousands that is most of the work.
    if (!accepted.empty()) {
      const std::string normalized = normalize_rule_path(path);
      const bool ignored = std::ranges::any_of(
          accepted, [&](const IgnoreRule* rule) { return matcher.matches_normalized(*rule, normalized); });
      if (ignored) continue;
    }
    result.push_back(path);
  }
  if (extra_paths.empty()) return result;
  std::vector<std::string> kept_normalized;
  kept_normalized.reserve(result.size() + extra_paths.size());
  for (const std::string& path : result) kept_normalized.push_back(normalized_rel(path));
  for (std::string& extra : extra_paths) {
    const std::string n = normalized_rel(extra);
    if (std::ranges::find(kept_normalized, n) != kept_normalized.end()) continue;
    kept_normalized.push_back(n);
    result.push_back(std::move(extra));
  }
  return result;
}

}  // namespace tw2::ignore
