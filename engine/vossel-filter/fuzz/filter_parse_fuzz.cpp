// Feeds arbitrary bytes to the filter-file parser and the glob matcher. The
// parser either refuses the bytes with a message or builds a set that
// evaluates any path; the matcher answers every pattern and path (no crash,
// no runaway scan). Built by hand (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/glob_match.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::filter;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // First line: a glob pattern; the rest: a path.
  const std::size_t lf = bytes.find('\n');
  const std::string_view pattern = bytes.substr(0, lf);
  const std::string_view path = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
  (void)match_glob(pattern, path);

  auto set = parse_path_filter(bytes, "fuzz");
  if (!set) {
    if (set.error().display().empty()) std::abort();
    return 0;
  }
  RepositoryFilter filter;
  filter.ignore = std::move(*set);
  for (std::string_view key : {std::string_view("a"), std::string_view("a/b/c"), std::string_view("build/out/x.o"), path}) {
    const CachedFilterResult r = filter_match_path_cached(filter, key);
    if (r.position.ignore_index > filter.ignore.rule_count()) std::abort();
  }
  return 0;
}
