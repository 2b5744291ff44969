#pragma once
// Gathers the results of fragment-storing tasks as they finish: records in
// arrival order, and the first failure only (later ones are dropped). A task
// that panicked or was cancelled counts as the failure "task failure".
// Not locked: owned by the one task that joins the others.

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::read {

inline constexpr const char* kTaskFailure = "task failure";

template <class Record>
struct FragmentResultCollector {
  std::vector<Record> records;  // successes, in arrival order
  std::optional<error_set::StorageError> first_error;

  bool failed() const { return first_error.has_value(); }
};

// Adds one finished task. `outcome` is none when the task panicked or was
// cancelled.
template <class Record>
void collect_fragment_result(FragmentResultCollector<Record>& collector,
                             std::optional<std::expected<Record, error_set::StorageError>> outcome) {
  if (!outcome) {
    if (!collector.first_error) collector.first_error.emplace(error_set::StorageError::internal(kTaskFailure));
    return;
  }
  if (*outcome) {
    collector.records.push_back(std::move(**outcome));
    return;
  }
  if (!collector.first_error) collector.first_error.emplace(std::move(*outcome).error());
}

}  // namespace vossel::read
