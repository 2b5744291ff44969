#include "vossel/state/repository_filter.hpp"

namespace vossel::state {

std::shared_ptr<const RepositoryFilter> admit_all_filter() {
  static const auto filter = std::make_shared<const AdmitAllFilter>();
  return filter;
}

}  // namespace vossel::state
