#include "vossel/state/diff_filter.hpp"

namespace vossel::state {

bool announce_filtered_path(std::string_view, std::uint8_t decision) { return decision != kAdmitted; }

bool execution_filter_bypass() { return false; }

}  // namespace vossel::state
