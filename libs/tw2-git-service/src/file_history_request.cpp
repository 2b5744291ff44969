/*
 * Builds the request for a file's history from the service's root and viewed ref, following a
 * pending rename back to the old path.
 */
#include "tw2/git_service/file_history_request.hpp"

#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {

git::FileHistoryRequest file_history_request(const GitRepoService& service, std::string path,
                                             vcs::FileHistoryAnchor window, std::uint32_t limit) {
  git::FileHistoryRequest request;
  request.work_dir = service.root();
  request.viewed_ref = read_viewed_ref(service);
  // Pending renames apply only on top of HEAD, whose commits know the file by its old path. With
  // "b.txt" renamed from "a.txt", the request asks for "a.txt".
  if (request.viewed_ref == "HEAD")
    if (auto changes = read_state_slice_clone(service))
      if (auto it = changes->renames.find(path); it != changes->renames.end()) path = it->second;
  request.path = std::move(path);
  request.window = std::move(window);
  request.limit = limit;
  return request;
}

}  // namespace tw2::git_service
