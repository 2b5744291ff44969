#pragma once
// The staging code's memory of how requested paths are spelled in the working
// tree, and the directory values made through it. The cache is read and
// changed by the staging code's own task only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// Requested path text -> its spelling in the working tree.
using PathCaseCache = std::unordered_map<std::string, std::string>;

struct CachedPathPrefix {
  std::size_t segments;       // how many segments of the text the key covers
  std::string_view disk_form;  // the cached spelling; lives as long as the entry
};

// The longest key of `cache` that is `text` itself or a prefix of it ending
// just before a '/', tried longest first; nullopt when none is cached.
std::optional<CachedPathPrefix> find_cached_path_prefix(const PathCaseCache& cache, std::string_view text);

// A directory resolved through the cache. Copies share the resolved text and
// path; `requested` is borrowed and must outlive the record.
struct ResolvedDirPath {
  std::string_view requested;
  std::shared_ptr<const std::string> resolved_text;  // keeps a trailing '/' of the cached form
  std::shared_ptr<const VosselPath> resolved_path;   // without a trailing '/'
};

// `directory` as the working tree spells it: the cached form of the text, or
// of its longest cached prefix followed by the rest as requested, or the text
// itself when nothing is cached.
ResolvedDirPath resolve_cached_dir_path(std::string_view directory, const PathCaseCache& cache);

// What one resolution task hands back.
struct ResolvedCasePair {
  std::string requested;
  std::string disk_form;
};
struct NothingResolved {};
struct FailedResolution {
  std::string reason;  // the task runtime's failure; not reported
};
using CaseResolutionResult = std::variant<ResolvedCasePair, NothingResolved, FailedResolution>;

// A resolved pair is stored (replacing an earlier form of the same key);
// nothing resolved and a failed task leave the cache as it was.
void record_case_resolution(CaseResolutionResult result, PathCaseCache& cache);

}  // namespace vossel::path
