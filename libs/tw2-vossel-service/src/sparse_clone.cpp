/*
 * Clones a repository, in full or narrowed to its top-level entries. The sparse path clones with a
 * bootstrap view filter, lists the result, builds exclusion rules from that listing and applies
 * them as the new filter. Only a failure up to and including the clone is returned; a failed
 * narrowing is logged and the clone still counts as done.
 */
#include "tw2/vossel_service/sparse_clone.hpp"

#include <algorithm>

#include <unicode/unistr.h>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// The round trip through UTF-16 replaces malformed bytes with U+FFFD, so a lone 0xFF comes out as
// EF BF BD.
std::string valid_utf8(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

}  // namespace

std::expected<std::vector<ViewFilterRule>, vcs::VcsError> top_level_exclusions(
    const std::vector<vossel::DumpEntry>& listing) {
  std::vector<std::string> names;
  for (const vossel::DumpEntry& e : listing)
    if (is_single_component_path(e.path)) names.push_back(valid_utf8(e.path));
  // `rest` is a view that shrinks as entries are taken, so `names` must not change during the
  // loop.
  std::span<const std::string> rest = names;
  std::vector<std::string> kept;
  while (auto name = next_top_level_entry(rest)) kept.push_back(std::move(*name));
  // Sorting by the lowercased name puts names that differ only in case side by side, as unique
  // needs. The stable sort lets the first one win: Docs, art, docs becomes art, Docs.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return git_service::unicode_lower(a) < git_service::unicode_lower(b); });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const std::string& a, const std::string& b) { return git_service::unicode_lower(a) == git_service::unicode_lower(b); }),
             kept.end());
  std::vector<ViewFilterRule> rules;
  for (const std::string& name : kept) {
    if (name.find_first_of("/\\") != std::string::npos)
      return std::unexpected(vossel::view_filter_failure({vossel::ViewFilterError::Case::InvalidName, name}));
    if (auto excluded = exclude_in_view_filter(rules, name, {}); !excluded)
      return std::unexpected(vossel::view_filter_failure(excluded.error()));
  }
  return rules;
}

asio::awaitable<std::expected<void, vcs::VcsError>> clone_with_view(CloneProvider& provider, bool sparse,
                                                                    std::string source, std::string destination) {
  const SharedEngineEnvironment environment = new_engine_globals_with_product();
  const std::string identity = read_environment_identity(*environment);
  if (!sparse) {
    auto cloned = co_await provider.clone(source, destination, identity, std::nullopt);
    co_return cloned;
  }
  std::expected<void, vcs::VcsError> cloned;
  {
    auto bootstrap = write_view_filter_temp_file(parse_view_filter_text(kBootstrapViewFilter));
    if (!bootstrap) co_return std::unexpected(std::move(bootstrap.error()));
    // The clone gets only the path, so `bootstrap` has to stay in scope until it returns.
    cloned = co_await provider.clone(source, destination, identity, bootstrap->path());
  }
  if (!cloned) co_return cloned;

  std::expected<void, vcs::VcsError> narrowed;
  auto listing = co_await provider.dump(destination, identity);
  if (!listing) {
    narrowed = std::unexpected(std::move(listing.error()));
  } else if (auto rules = top_level_exclusions(*listing); !rules) {
    narrowed = std::unexpected(std::move(rules.error()));
  } else {
    narrowed = co_await provider.change_view_filter(destination, identity, std::move(*rules));
  }
  if (!narrowed)
    logging::log(logging::Level::Warn, "tw2_vossel::provider",
                 "vossel: the sparse clone could not be narrowed to its top-level entries and keeps its bootstrap view filter",
                 {{"path", destination}, {"error", narrowed.error().display()}});
  co_return cloned;
}

}  // namespace tw2::vossel_service
