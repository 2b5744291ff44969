#pragma once
// The changes slice of a project's repository state (changed files, changed
// paths, line statistics and the actions on them).
//
// Placeholder until the repository state services exist: an opaque, copyable
// record carried as JSON, so this library can hand copies around and snapshot
// it without knowing its fields. The state services will replace `data` with
// the real fields and keep the JSON form.

#include <nlohmann/json.hpp>

namespace tw2::vcs {

struct ChangesState {
  nlohmann::json data;

  bool operator==(const ChangesState&) const = default;
};

inline void to_json(nlohmann::json& out, const ChangesState& state) { out = state.data; }
inline void from_json(const nlohmann::json& in, ChangesState& state) { state.data = in; }

}  // namespace tw2::vcs
