#include "vossel/file_calls/stage_options.hpp"

#include "vossel/state/node.hpp"

namespace vossel::file {

std::uint32_t case_change_from_number(std::uint32_t number) {
  return number == kCaseChangeKeep || number == kCaseChangeRename ? number : kCaseChangeError;
}

const char* case_change_name(std::uint32_t case_change) {
  if (case_change == kCaseChangeKeep) return "Keep";
  if (case_change == kCaseChangeRename) return "Rename";
  return "Error";
}

std::string stage_options_text(const StageOptions& options) {
  std::string out = "StageOptions { case_change: ";
  out += case_change_name(options.case_change);
  out += ", node_flags: " + state::node_flags_debug(options.node_flags);
  out += ", file_id: ";
  out += options.file_id ? "Some(" + state::hex_lower(*options.file_id) + ")" : std::string("None");
  out += ", no_children: ";
  out += options.no_children ? "true" : "false";
  out += ", scan: ";
  out += options.scan != 0 ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace vossel::file
