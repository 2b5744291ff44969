#pragma once
// Merging two revision walks (the local and the server's) into one list. The
// back end merges its history entries and the service its revision entries
// with the same routine; each entry type names its fields through
// `RevisionWalkFields`.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw2::vossel {

// Specialised per entry type with the member pointers `id` (text), `time`,
// `order` (numbers; newer and higher sort first), `local` and `remote` (flags).
template <class Entry>
struct RevisionWalkFields;

// Both walks in one list, the first walk's entries first: each id once (a
// repeated id adds its local and remote flags to the entry already there,
// nothing else of it changes), newest first by time then by order (stable),
// cut to `max_count` when given.
template <class Entry, class Fields = RevisionWalkFields<Entry>>
std::vector<Entry> merge_revision_walks(std::vector<Entry> first, std::vector<Entry> second,
                                        std::optional<std::size_t> max_count = std::nullopt) {
  std::vector<Entry> out;
  out.reserve(first.size() + second.size());
  std::unordered_map<std::string, std::size_t> at;
  for (auto* walk : {&first, &second})
    for (Entry& e : *walk) {
      auto [it, added] = at.emplace(e.*Fields::id, out.size());
      if (added) {
        out.push_back(std::move(e));
        continue;
      }
      Entry& kept = out[it->second];
      kept.*Fields::local = kept.*Fields::local || e.*Fields::local;
      kept.*Fields::remote = kept.*Fields::remote || e.*Fields::remote;
    }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.*Fields::time != b.*Fields::time) return a.*Fields::time > b.*Fields::time;
    return a.*Fields::order > b.*Fields::order;
  });
  if (max_count && out.size() > *max_count) out.resize(*max_count);
  return out;
}

}  // namespace tw2::vossel
