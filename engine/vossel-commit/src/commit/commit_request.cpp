// The parts of a commit request that do not touch the repository.

#include <string>

#include "vossel/commit/commit_operation.hpp"

namespace vossel::commit {

std::string whole_revision_refusal(std::string_view action) {
  std::string text = kWholeRevisionRefusal;
  text.replace(text.find("{}"), 2, action);
  return text;
}

}  // namespace vossel::commit
