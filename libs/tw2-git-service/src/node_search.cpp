/*
 * Matches tree nodes against a search text and builds the lower-case label they sort by. Both
 * functions first settle which display name and class apply, the node's own or those of an
 * override record.
 */
#include "tw2/git_service/node_search.hpp"

namespace tw2::git_service {
namespace {

// Holds pointers to the optionals rather than copies, so the node and the override must outlive
// it. The pointers are set in every case; the optionals behind them may be empty.
struct EffectiveNames {
  const std::optional<std::string>* display_name;
  const std::optional<std::string>* object_class;
};

// The choice is made per field: an override with only a display name leaves the node's class in
// effect.
EffectiveNames effective_names_of(const TreeNode& node, const NodeDisplayOverride* o) {
  return {o && o->display_name ? &o->display_name : &node.display_name,
          o && o->object_class ? &o->object_class : &node.object_class};
}

}  // namespace

// `search` must already be lower case, because only the node's texts are lowered here.
bool node_matches_search(const TreeNode& node, const NodeDisplayOverride* override_record, std::string_view search) {
  if (search.empty()) return true;
  if (unicode_lower(node.name).find(search) != std::string::npos) return true;
  const EffectiveNames names = effective_names_of(node, override_record);
  if (*names.display_name && unicode_lower(**names.display_name).find(search) != std::string::npos) return true;
  return *names.object_class && unicode_lower(**names.object_class).find(search) != std::string::npos;
}

// For name "Town.kmap", display name "Old Town" and class "/Script/Engine.World" the label is "old
// town.kmap (world)".
std::string node_sort_label(const TreeNode& node, const NodeDisplayOverride* override_record) {
  const EffectiveNames names = effective_names_of(node, override_record);
  if (!*names.display_name) return unicode_lower(node.name);
  const std::string& display = **names.display_name;
  // Cuts at the first dot, so "a.b.kmap" keeps "b.kmap" as its suffix.
  const auto dot = node.name.find('.');
  const std::optional<std::string> suffix =
      dot == std::string::npos ? std::nullopt : std::optional(node.name.substr(dot + 1));
  std::string label;
  if (*names.object_class) {
    std::string_view cls = **names.object_class;
    constexpr std::string_view kEnginePrefix = "/Script/Engine.";
    if (cls.starts_with(kEnginePrefix)) cls.remove_prefix(kEnginePrefix.size());
    if (const auto last = cls.rfind('.'); last != std::string_view::npos) cls.remove_prefix(last + 1);
    label = suffix && !suffix->empty() ? display + "." + *suffix + " (" + std::string(cls) + ")"
                                       : display + " (" + std::string(cls) + ")";
  } else {
    label = suffix && !suffix->empty() ? display + "." + *suffix : display;
  }
  return unicode_lower(label);
}

}  // namespace tw2::git_service
