#pragma once
// Loading a packstore's folder, opening packfiles and keeping the writable
// target. Loading is lazy: the first read or append loads, and loading again
// after a reset reads the folder afresh.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "vossel/pack/packstore.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::pack {

template <class T>
using PackResult = std::expected<T, storage::StoreError>;

// A read hold on a packstore's packfile list. The list does not change while
// it is held; packfiles' own state (length, flags) still does.
struct PackfilesView {
  storage::AsyncRwLock::Guard guard;
  std::shared_ptr<Packstore> packstore;

  const std::vector<std::shared_ptr<Packfile>>& packfiles() const { return packstore->packfiles; }
};

// Makes sure the packfile list is loaded (creating the folder when missing,
// opening ids 1..max, filling gaps with empty files, applying pending marks)
// and that the writable target is met. Safe to call repeatedly. On failure the
// packstore stays unloaded and the next use tries again.
asio::awaitable<PackResult<void>> load_packstore(std::shared_ptr<Packstore> packstore);

// A read hold on the packfile list, loading first when the list is empty. The
// caller must not hold `packfiles_lock` already.
asio::awaitable<PackResult<PackfilesView>> packfile_read_guard(std::shared_ptr<Packstore> packstore);

// Opens (creating when missing, mode 0666, never truncating) the packfile `id`
// in `dir` and sizes it; sealed when its size reaches `seal_threshold`.
asio::awaitable<PackResult<std::shared_ptr<Packfile>>> open_packfile(std::filesystem::path dir, std::uint32_t id,
                                                                     std::uint64_t seal_threshold = kSealThreshold);

// Adds packfiles (next id, a new file or an in-memory record) until
// `writable` holds `writable_target` ids. Requires: the caller holds the write
// locks of `packfiles_lock` and `writable_lock`.
asio::awaitable<PackResult<void>> ensure_writable_packfiles(std::shared_ptr<Packstore> packstore);

// Empties the packfile and writable lists, the total and the pending marks
// under both write locks, so that the next use reloads the folder with fresh
// open lengths (after another process changed the store).
asio::awaitable<PackResult<void>> reset_packstore(std::shared_ptr<Packstore> packstore);

// Parses a packfile name: optional "+", then decimal digits only (leading zeros
// allowed), fitting in u32. nullopt for anything else.
std::optional<std::uint32_t> parse_packfile_name(std::string_view name);

}  // namespace vossel::pack
