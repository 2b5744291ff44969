#include "tw2/vossel_service/sparse_clone.hpp"

#include <algorithm>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_view_filter.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/service_bridge.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {

namespace {

std::string view_error_text(const ViewFilterError& e) { return vossel::view_filter_failure(e).display(); }

}  // namespace

SparseCloneSteps default_sparse_clone_steps() {
  SparseCloneSteps steps;
  steps.clone = [](const std::filesystem::path& destination, std::string_view source, std::optional<std::string> view,
                   std::string identity, const vossel::LogScope& scope) {
    return vossel::backend_clone(destination, source, std::move(view), std::move(identity), scope);
  };
  steps.recorded_paths = [](const std::filesystem::path& destination,
                            const std::string& identity) -> std::expected<std::vector<std::string>, vcs::VcsError> {
    auto dump = vossel::backend_dump(vossel::BackendReadContext{destination, identity, vossel::LogScope{}});
    if (!dump) return std::unexpected(dump.error());
    std::vector<std::string> paths;
    for (const auto& e : *dump) paths.push_back(e.path);
    return paths;
  };
  steps.change_view = [](const std::filesystem::path& destination, const std::vector<ViewFilterRule>& rules,
                         const vossel::LogScope& scope) -> std::expected<void, vcs::VcsError> {
    auto service = std::make_shared<VosselService>(std::make_shared<VosselState>(destination), nullptr);
    auto provider = std::make_shared<EngineProvider>(destination, service->environment());
    VosselServiceBridge bridge(service, provider);
    std::vector<vossel::ViewFilterLine> lines;
    for (const ViewFilterRule& r : rules) {
      if (const auto* p = std::get_if<ViewFilterPathRule>(&r)) {
        lines.emplace_back(vossel::ViewFilterRawLine{view_filter_rule_line(*p)});
      } else {
        lines.emplace_back(vossel::ViewFilterRawLine{std::get<ViewFilterRawRule>(r).text});
      }
    }
    auto changed = vossel::change_view_filter(bridge, destination, lines, scope);
    if (!changed) return std::unexpected(changed.error());
    return {};
  };
  return steps;
}

std::expected<std::vector<ViewFilterRule>, ViewFilterError> top_level_exclusions(
    const std::vector<std::string>& paths) {
  std::vector<std::string> single;
  for (const std::string& p : paths)
    if (is_single_component_path(p)) single.push_back(p);
  std::vector<std::string> names;
  std::span<const std::string> rest(single);
  while (auto name = next_top_level_entry(rest)) names.push_back(*name);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return unicode_lower(a) < unicode_lower(b); });
  names.erase(
      std::unique(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return unicode_lower(a) == unicode_lower(b); }),
      names.end());
  std::vector<ViewFilterRule> rules;
  for (const std::string& name : names) {
    if (name.find_first_of("/\\") != std::string::npos)
      return std::unexpected(ViewFilterError{ViewFilterError::Case::UnusableName, name});
    if (auto excluded = exclude_in_view_filter(rules, name, {}); !excluded) return std::unexpected(excluded.error());
  }
  return rules;
}

std::expected<void, vcs::VcsError> clone_with_view(bool sparse, std::string_view source,
                                                   const std::filesystem::path& destination,
                                                   const vossel::LogScope& scope, const SparseCloneSteps& steps) {
  const SharedEngineEnvironment environment = new_engine_globals_with_product();
  const std::string identity = read_environment_identity(*environment);
  if (!sparse) return steps.clone(destination, source, std::nullopt, identity, scope);
  {
    auto bootstrap = write_view_filter_temp_file(parse_view_filter_text(kBootstrapViewFilter));
    if (!bootstrap)
      return std::unexpected(vcs::VcsError::io(std::make_error_code(std::errc::io_error), bootstrap.error().display()));
    auto cloned = steps.clone(destination, source, bootstrap->path().string(), identity, scope);
    if (!cloned) return cloned;
  }
  auto narrow = [&]() -> std::expected<void, std::string> {
    auto paths = steps.recorded_paths(destination, identity);
    if (!paths) return std::unexpected(paths.error().display());
    auto rules = top_level_exclusions(*paths);
    if (!rules) return std::unexpected(view_error_text(rules.error()));
    auto changed = steps.change_view(destination, *rules, scope);
    if (!changed) return std::unexpected(changed.error().display());
    return {};
  };
  if (auto narrowed = narrow(); !narrowed)
    logging::log(logging::Level::Warn, "tw2_vossel::provider",
                 "vossel: the sparse clone could not be narrowed to its top-level entries and keeps its bootstrap "
                 "view filter",
                 {{"path", destination.string()}, {"error", narrowed.error()}});
  return {};
}

}  // namespace tw2::vossel_service
