/*
 * Turns a Spine project into a WebP thumbnail by driving the external Spine editor. The extractor
 * places the project in an extraction folder, has the editor export it as a binary skeleton with a
 * packed atlas, renders the .skel it finds to a PNG through the pool, and re-encodes that picture
 * as WebP. Settings are generated as JSON for each export attempt, because a retry changes the
 * atlas page size. Failures of the editor run travel as SpineExportError and become ExtractError
 * only in extract.
 */
#include "tw2/file_metadata/extractors/spine_export.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/worker/child_spawn.hpp"
#include "tw2/file_metadata/extractors/model_3d.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"

namespace tw2::file_metadata {

namespace fs = std::filesystem;

// Only Failed carries text, which is quoted with a backslash put before each quote and backslash:
// bad "x" becomes Failed("bad \"x\""). Line breaks and other control characters pass through
// unchanged.
std::string SpineExportError::debug() const {
  switch (kind) {
    case Kind::NotInstalled: return "NotInstalled";
    case Kind::ProfessionalRequired: return "ProfessionalRequired";
    case Kind::Timeout: return "Timeout";
    case Kind::Failed: {
      std::string quoted;
      for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return "Failed(\"" + quoted + "\")";
    }
  }
  // Reached only when kind holds a value outside the enumerators handled above.
  return {};
}

// Order is preference, since run_spine_export takes the first path that exists. Nothing is checked
// on disk here, and an unset HOME just leaves the per-user path out.
std::vector<fs::path> spine_editor_candidates() {
  std::vector<fs::path> out{"/Applications/Spine.app/Contents/MacOS/Spine"};
  if (const char* home = std::getenv("HOME")) out.push_back(fs::path(home) / "Applications/Spine.app/Contents/MacOS/Spine");
  return out;
}

std::string spine_export_settings(std::uint32_t max_page) {
  using J = nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the file lists them as written here.
  J pack;
  pack["stripWhitespaceX"] = true;
  pack["stripWhitespaceY"] = true;
  pack["rotation"] = true;
  pack["alias"] = true;
  pack["ignoreBlankImages"] = false;
  pack["alphaThreshold"] = 3;
  pack["minWidth"] = 16;
  pack["minHeight"] = 16;
  pack["maxWidth"] = max_page;
  pack["maxHeight"] = max_page;
  // True only for the first page size tried. 3072 is not a power of two, and the 4096 retry also
  // runs with this off.
  pack["pot"] = max_page == 2048;
  pack["multipleOfFour"] = false;
  pack["square"] = false;
  pack["outputFormat"] = "png";
  pack["jpegQuality"] = 0.9;
  pack["premultiplyAlpha"] = true;
  pack["bleed"] = false;
  pack["scale"] = J::array({1});
  pack["scaleSuffix"] = J::array({""});
  pack["scaleResampling"] = J::array({"bicubic"});
  pack["paddingX"] = 2;
  pack["paddingY"] = 2;
  pack["edgePadding"] = true;
  pack["duplicatePadding"] = false;
  pack["filterMin"] = "Linear";
  pack["filterMag"] = "Linear";
  pack["wrapX"] = "ClampToEdge";
  pack["wrapY"] = "ClampToEdge";
  pack["format"] = "RGBA8888";
  pack["atlasExtension"] = ".atlas";
  pack["combineSubdirectories"] = false;
  pack["flattenPaths"] = false;
  pack["useIndexes"] = false;
  pack["debug"] = false;
  pack["fast"] = false;
  pack["limitMemory"] = true;
  pack["currentProject"] = true;
  pack["packing"] = "rectangles";
  pack["prettyPrint"] = false;
  pack["legacyOutput"] = false;
  pack["webp"] = nullptr;
  pack["autoScale"] = false;
  pack["bleedIterations"] = 2;
  pack["id"] = -1;
  pack["ignore"] = false;
  pack["separator"] = "_";
  pack["silent"] = false;
  J settings;
  settings["class"] = "export-binary";
  settings["extension"] = ".skel";
  settings["nonessential"] = true;
  settings["cleanUp"] = true;
  settings["packAtlas"] = std::move(pack);
  settings["packSource"] = "attachments";
  settings["packTarget"] = "perskeleton";
  settings["warnings"] = true;
  settings["output"] = "";
  settings["id"] = -1;
  settings["input"] = "";
  settings["open"] = false;
  return settings.dump(2);
}

namespace {

std::unexpected<SpineExportError> spine_failed(std::string text) {
  return std::unexpected(SpineExportError{SpineExportError::Kind::Failed, std::move(text)});
}

// Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte, 0 meaning invalid. 0x80 to 0xBF are continuation bytes,
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 upwards would exceed
    // U+10FFFF.
    const std::size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F, so
    // cp goes 0x2, 0x82, 0x20AC.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Two-byte sequences need no range check, because the lead byte test has already excluded
    // their overlong forms.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

// Succeeds when the editor exits with status 0; the caller looks for the exported files itself.
// export_folder must already exist, as the settings file is written into it. An atlas page that is
// too small leads to at most two more runs, and each run gets the full time limit.
std::expected<void, SpineExportError> run_spine_export(const fs::path& project, const fs::path& export_folder,
                                                       const SpineExportOptions& options) {
  std::optional<fs::path> editor;
  // A path whose existence check fails with an error counts as absent, and the search moves on.
  for (const auto& c : options.editors) {
    std::error_code ec;
    if (fs::exists(c, ec)) {
      editor = c;
      break;
    }
  }
  if (!editor) return std::unexpected(SpineExportError{SpineExportError::Kind::NotInstalled, {}});
  const fs::path settings_path = export_folder / "_export_settings.json";
  // The settings file lives only while the editor runs; an editor that could
  // not be started must not leave it among the exported files either.
  struct RemoveSettings {
    const fs::path& path;
    ~RemoveSettings() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_settings{settings_path};
  std::uint32_t page = 2048;
  for (int attempt = 0;; ++attempt) {
    {
      std::ofstream out(settings_path, std::ios::binary | std::ios::trunc);
      out << spine_export_settings(page);
      // Closing flushes the buffer, so a failed write shows in the stream state before the editor
      // is started on a partial file.
      out.close();
      if (!out) return spine_failed(std::string("write settings: ") + std::strerror(errno));
    }
    auto child = worker_detail::spawn_child(*editor,
                                            {"--update", "4.3.XX", "--input", project.string(), "--output",
                                             export_folder.string(), "--export", settings_path.string()},
                                            worker_detail::Stream::Null, worker_detail::Stream::Pipe,
                                            worker_detail::Stream::Pipe, nullptr, true);
    if (!child) return spine_failed(std::string("spawn Spine: ") + std::strerror(child.error()));
    // Both streams drained while the editor runs, so a chatty editor never blocks.
    std::string out_text, err_text;
    // The thread takes over the descriptor and closes it at the end. The string it fills belongs
    // to the loop body, so it must be joined before that string is read or destroyed.
    auto drain = [](int fd, std::string* into) {
      return std::thread([fd, into] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          into->append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
      });
    };
    std::thread out_reader = drain(child->out, &out_text), err_reader = drain(child->err, &err_text);
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    std::optional<std::string> wait_error;
    bool timed_out = false;
    for (;;) {
      // WNOHANG makes this a poll: it returns 0 while the editor is still running.
      const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
      if (r == child->pid) break;
      if (r < 0 && errno != EINTR) {
        wait_error = std::strerror(errno);
        ::kill(-child->pid, SIGKILL);
        // The killed child still has to be reaped, or it would remain as a zombie. The status it
        // leaves is not used, since wait_error is tested first.
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      // Elapsed time is cut to whole seconds, so a strict comparison with one second less fires on
      // reaching the limit. With a limit of 60 s, 59.9 s counts as 59 and passes, while 60.0 s
      // stops the editor.
      if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) >
          options.limit - std::chrono::seconds(1)) {
        timed_out = true;
        ::kill(-child->pid, SIGKILL);
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whatever the editor left running in its group would hold its output
    // open, and the readers would wait on it for ever.
    ::kill(-child->pid, SIGKILL);
    // Both joins must come before out_text and err_text are read, as the threads append to them
    // until end of file.
    out_reader.join();
    err_reader.join();
    if (wait_error) return spine_failed("wait Spine: " + *wait_error);
    if (timed_out) return std::unexpected(SpineExportError{SpineExportError::Kind::Timeout, {}});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // A stream with any invalid UTF-8 is dropped whole rather than repaired, so the searches below
    // see only valid text, standard output first.
    const std::string text = (valid_utf8(out_text) ? out_text : std::string()) +
                             (valid_utf8(err_text) ? err_text : std::string());
    // Page sizes go 2048, 3072, 4096. On the third attempt this test fails and the message is
    // handled like any other error.
    if (text.find("Image does not fit within max page size") != std::string::npos && attempt < 2) {
      page = attempt == 0 ? 3072 : 4096;
      continue;
    }
    if (text.find("Spine Professional is required") != std::string::npos)
      return std::unexpected(SpineExportError{SpineExportError::Kind::ProfessionalRequired, {}});
    if (auto at = text.find("ERROR:"); at != std::string::npos) {
      // Takes the rest of the line after the six characters of the marker. For "ERROR: bad" with a
      // line break at index 10, the length is 10 - 0 - 6 = 4, giving " bad", which is trimmed to
      // "bad".
      std::string rest = text.substr(at + 6, text.find('\n', at) == std::string::npos ? std::string::npos
                                                                                        : text.find('\n', at) - at - 6);
      const auto b = rest.find_first_not_of(" \t\r\n");
      rest = b == std::string::npos ? std::string() : rest.substr(b, rest.find_last_not_of(" \t\r\n") - b + 1);
      return spine_failed(rest);
    }
    return spine_failed("unknown Spine export error");
  }
}

// Looks at the top level only and returns the first match in directory order, which is unspecified
// when there are several. A listing error and a folder without a match both give nullopt.
std::optional<fs::path> find_exported_skeleton(const fs::path& export_folder) {
  // Stepped with an error code: a listing that fails part way ends the search
  // instead of throwing out of the job.
  std::error_code ec;
  for (fs::directory_iterator it(export_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".skel") return it->path();
  return std::nullopt;
}

ExtractResult SpineExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                      std::optional<std::string_view>, std::optional<std::string_view> path) const {
  // Rendering needs the pool, so without one the request is declined before the costly export.
  if (!pool_) return std::unexpected(ExtractError::unsupported());
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto project = folder->source(path, content, "spine");
  if (!project) return std::unexpected(project.error());
  const fs::path export_folder = folder->path() / "export";
  std::error_code ec;
  fs::create_directories(export_folder, ec);
  if (ec) return std::unexpected(ExtractError::io(ec.message()));
  if (auto exported = run_spine_export(*project, export_folder, options_); !exported) {
    // A missing editor means this machine cannot handle the format, so it is reported as
    // unsupported rather than as a failed extraction.
    if (exported.error().kind == SpineExportError::Kind::NotInstalled) return std::unexpected(ExtractError::unsupported());
    return std::unexpected(ExtractError::failed("spine export: " + exported.error().debug()));
  }
  // Opened only for its error: find_exported_skeleton would turn an unreadable folder into
  // nullopt, which would then be reported as a missing .skel.
  fs::directory_iterator listing(export_folder, ec);
  if (ec) return std::unexpected(ExtractError::io(ec.message()));
  auto skeleton = find_exported_skeleton(export_folder);
  if (!skeleton) return std::unexpected(ExtractError::failed("spine export produced no .skel"));
  const fs::path output = folder->path() / "thumb.png";
  if (auto rendered = render_model_request(*pool_, *skeleton, output, edge, std::nullopt); !rendered)
    return std::unexpected(rendered.error());
  // A folder left at the output path would open, then throw on the first read.
  if (!fs::is_regular_file(output, ec))
    return std::unexpected(
        ExtractError::io("cannot read " + output.string() + ": " + (ec ? ec.message() : "not a regular file")));
  // Cleared so that a stale value is not reported if opening fails without setting errno; EIO
  // stands in for that case.
  errno = 0;
  std::ifstream in(output, std::ios::binary);
  if (!in)
    return std::unexpected(
        ExtractError::io("cannot read " + output.string() + ": " + std::strerror(errno ? errno : EIO)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = decode_rendered_picture(bytes);
  if (!picture) {
    std::string text = picture.error();
    // Drops the eight characters of the prefix so the final message does not say decode twice.
    if (text.starts_with("decode: ")) text = text.substr(8);
    return std::unexpected(ExtractError::failed("decode spine png: " + text));
  }
  auto thumbnail = encode_thumbnail_webp(*picture, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  return out;
}

}  // namespace tw2::file_metadata
