#pragma once
// The catalogue of context messages as data: one row per area and message,
// for diagnostics and for checking the vocabulary as a whole. Immutable.

#include <cstddef>
#include <span>
#include <string_view>

#include "vossel/error_set/context_message.hpp"

namespace vossel::error_set {

struct ContextCatalogueRow {
  std::string_view area;  // source module, "vossel-storage/src/read"
  std::string_view text;  // the literal, or the template with "{}" placeholders
  ContextShape shape;
  std::size_t arity;              // placeholders of a template; 0 for a literal
  std::string_view target_names;  // the area's target sets, ", "-separated
};

// Every row, grouped by area in declaration order. Static storage.
std::span<const ContextCatalogueRow> context_catalogue();

}  // namespace vossel::error_set
