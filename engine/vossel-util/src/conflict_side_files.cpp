/*
 * Asks the metadata callback about one suffixed sibling path at a time, awaiting each answer
 * before the next query is made.
 */
#include "vossel/util/conflict_side_files.hpp"

namespace vossel::util {

asio::awaitable<bool> conflict_side_file_exists(const ProviderPathMetadata& metadata, path::VosselPath path) {
  for (std::string_view suffix : kConflictSideFileSuffixes) {
    auto side = path::new_shared_path_pair(path::append_file_name_suffix(path, suffix));
    auto kind = co_await metadata(std::move(side));
    // An empty optional compares unequal to File, so absent paths fall through.
    if (kind && *kind == ProviderPathKind::File) co_return true;
  }
  co_return false;
}

}  // namespace vossel::util
