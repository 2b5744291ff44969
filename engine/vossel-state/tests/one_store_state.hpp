#pragma once
// An empty state over one local store in a temporary folder, with a link
// opener that finds every linked repository's state in that same store.

#include <memory>

#include "state_test_support.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state::test {

struct OneStoreState {
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  LinkOpener opener = [this](const RepositoryId& repository, const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
    auto linked_access = local_store_access(access->store, repository);
    auto opened = co_await open_state_header(*linked_access, address);
    if (!opened) co_return std::unexpected(opened.error());
    co_return OpenedLink{linked_access, *opened};
  };
};

}  // namespace vossel::state::test
