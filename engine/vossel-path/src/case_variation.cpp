/*
 * Finds how a requested path is really spelled on disk below a base directory. The search starts
 * from a cached prefix if there is one, then settles one component after another, asking a
 * provider for existence and for names that differ in case. When a middle component has several
 * candidates, the rest of the path is searched below each by a nested call, and exactly one of
 * them must succeed. The base is stripped from the result at the end.
 */
#include "vossel/path/case_variation.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/case_cache.hpp"
#include "vossel/path/case_fold.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/path/working_copy_fs.hpp"

namespace vossel::path {

namespace {

using Kind = CaseVariationError::Kind;
using Result = std::expected<VosselPathBuf, CaseVariationError>;

void log_info(const std::string& message) { VOSSEL_LOG(base::kLogInfo, kWorkingCopyFsLogTarget, message); }

std::unexpected<CaseVariationError> failure(Kind kind, std::string message) {
  return std::unexpected(CaseVariationError{kind, std::move(message)});
}

// Keeps empty pieces ("a//b" gives "a", "", "b"), so an index here agrees with the segment count
// of find_cached_path_prefix, which also goes by '/'. An empty text gives no parts.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string join_components(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Works on a copy, so asking about a child leaves the caller's builder as it was.
std::string child_text(const VosselPathBuf& dir, const std::string& name) {
  VosselPathBuf probe = dir;
  vossel_path_push_segment(probe, name);
  return probe.display;
}

// Resolves `parts[from..]` below `builder`; candidates of a middle component
// are tried one after another, each as a whole search of its own (rest below
// the candidate, no case map), so its log lines name what it was asked.
asio::awaitable<Result> resolve_from(std::shared_ptr<CaseVariationProvider> provider, VosselPathBuf builder,
                                     std::vector<std::string> parts, std::size_t from, std::string input) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    const std::string& component = parts[i];
    // The requested spelling is tried first; when the provider reports it as present, it is kept
    // and the directory is not listed.
    if (co_await provider->path_exists(child_text(builder, component))) {
      vossel_path_push_segment(builder, component);
      continue;
    }
    auto names = co_await provider->case_variations(builder.display, component);
    if (!names) co_return failure(Kind::Other, "Failed to read the directory for case variations");
    if (names->empty()) co_return failure(Kind::NotFound, "Matching file not found");
    std::optional<std::string> chosen;
    // An exact name wins even among several candidates; without one, a single candidate is taken
    // and more than one leaves the choice open.
    for (const std::string& name : *names) {
      if (name == component) chosen = name;
    }
    if (!chosen && names->size() == 1) chosen = names->front();
    if (chosen) {
      vossel_path_push_segment(builder, *chosen);
      continue;
    }
    // Below the last component there is nothing left to search that could tell the candidates
    // apart.
    if (i + 1 == parts.size()) {
      log_info("Found ambiguous path case variations for " + input);
      co_return failure(Kind::Other, "Ambiguous case variations for path " + input);
    }
    const std::string remaining = join_components(parts, i + 1);
    std::optional<VosselPathBuf> found;
    // With "lib/a.txt" requested and both "Lib" and "LIB" on disk, "a.txt" is searched below each:
    // one hit gives the result, a second ends the search as ambiguous, none gives NotFound.
    for (const std::string& name : *names) {
      VosselPathBuf candidate = builder;
      vossel_path_push_segment(candidate, name);
      log_info("Fork case variation check for " + remaining + " in " + candidate.display);
      auto sub = co_await find_path_case_variation(provider, candidate.display, vossel_path_value_from_str(remaining));
      // A sub-search that fails for whatever reason, an ambiguity further down included, rules out
      // this candidate alone.
      if (!sub) {
        log_info("Fork found NO case variation for " + remaining + " in " + candidate.display);
        continue;
      }
      if (found) {
        log_info("Found ambiguous path case variations for " + input);
        co_return failure(Kind::Other, "Ambiguous case variations found for path " + input);
      }
      // The nested call has already stripped candidate.display, so its result can be appended to
      // the candidate directly.
      const std::string rest(path_ref_as_str(*sub));
      log_info("Fork found case variation " + rest + " for " + remaining + " in " + candidate.display);
      vossel_path_push_segment(candidate, rest);
      found = std::move(candidate);
    }
    if (!found) co_return failure(Kind::NotFound, "Matching file not found");
    // The nested search settled all remaining components, so the outer loop has nothing left to
    // do.
    co_return std::move(*found);
  }
  co_return builder;
}

class NativeProvider final : public CaseVariationProvider {
 public:
  explicit NativeProvider(io::IoDriver driver) : driver_(std::move(driver)) {}

  asio::awaitable<bool> path_exists(std::string path) override {
    // The status is that of the link itself, so a symbolic link counts as present whatever its
    // target. A failed status read counts as absent and sends the caller on to the directory
    // listing.
    auto status = co_await io::io_driver_symlink_stat(driver_, std::move(path));
    co_return status.has_value();
  }

  asio::awaitable<io::IoResult<std::vector<std::string>>> case_variations(std::string directory,
                                                                          std::string name) override {
    auto stream = co_await io::io_driver_read_dir(driver_, std::move(directory));
    if (!stream) co_return std::unexpected(stream.error());
    // Both sides are folded for the comparison, but the name is returned as the directory spells
    // it.
    const std::string wanted = case_fold_text(name);
    std::vector<std::string> names;
    while (auto item = co_await stream->next_entry()) {
      // An error midway discards the names gathered so far; a partial list could make an ambiguous
      // name look unique.
      if (!*item) co_return std::unexpected(item->error());
      if (case_fold_text((*item)->name) == wanted) names.push_back(std::move((*item)->name));
    }
    co_return names;
  }

 private:
  io::IoDriver driver_;
};

}  // namespace

std::shared_ptr<CaseVariationProvider> native_case_variation_provider(io::IoDriver driver) {
  return std::make_shared<NativeProvider>(std::move(driver));
}

asio::awaitable<std::expected<VosselPath, CaseVariationError>> find_path_case_variation(
    std::shared_ptr<CaseVariationProvider> provider, std::string base, VosselPath path, const PathCaseMap* case_map) {
  // Taken as an owned string because the log lines, the error texts and the final comparison need
  // it across the suspensions below.
  const std::string input(path_ref_as_str(path));
  VosselPathBuf builder = new_vossel_path_buf(base.size() + input.size() + 1);
  vossel_path_push_segment(builder, base);
  // Counted as the builder holds them: a trailing '/' of the base starts no
  // component, the path's first one follows it directly.
  const std::size_t base_components = static_cast<std::size_t>(std::count(base.begin(), base.end(), '/')) +
                                      (base.empty() || base.ends_with('/') ? 0 : 1);

  std::vector<std::string> parts = split_components(input);
  std::size_t from = 0;
  // The segments covered by the hit are taken from the map without asking the provider. The map is
  // read before the first co_await and not used afterwards.
  if (case_map != nullptr) {
    if (const auto hit = find_cached_path_prefix(*case_map, input)) {
      vossel_path_push_segment(builder, hit->disk_form);
      from = hit->segments;
    }
  }
  auto resolved = co_await resolve_from(provider, std::move(builder), std::move(parts), from, input);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());

  VosselPath result = new_shared_path_pair(std::move(*resolved));
  // For base "/w/repo" three steps drop "", "w" and "repo". Only the ranges move: the shared pair
  // still holds the full text with the base.
  for (std::size_t i = 0; i < base_components && !result.is_root(); ++i) vossel_path_next_component(result);
  if (path_ref_as_str(result) != input) {
    log_info("Found full path case variation " + std::string(path_ref_as_str(result)) + " for path " + input +
             " in path " + base);
  }
  co_return result;
}

}  // namespace vossel::path
