#pragma once
// How one get_file item reads through its handle (private).

#include <memory>

#include "storage_registry.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/read/read_context.hpp"

namespace vossel::client::detail {

// The call's placement from its flags and the handle's bound ones.
struct ReadMode {
  bool local_only = false;
  bool remote_only = false;
};

// The read settings of one item: the local store is consulted unless the
// read is remote-only and has a session to ask; the session, when there is
// one, fetches what is not served locally. The item's option byte goes to
// the read unchanged as its first option flag.
read::ReadContext item_read_context(const OpenStore& store, const storage::VosselStorageGetFileItem& item,
                                    ReadMode mode, std::shared_ptr<session::StorageSession> peer);

}  // namespace vossel::client::detail
