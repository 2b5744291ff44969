/*
 * Builds packfile and packstore records and keeps a published copy of the packfile list that is
 * read under a plain mutex, without awaiting the list locks. Code that changes the list calls
 * publish_packfiles afterwards, or packfile_states_now keeps reporting the old one. Marks are only
 * queued here; a folder load applies them.
 */
#include "vossel/pack/packstore.hpp"

#include <algorithm>

namespace vossel::pack {

std::shared_ptr<Packfile> Packfile::for_file(io::IoFile file, std::uint32_t id, std::uint64_t size,
                                             std::uint64_t seal_threshold) {
  auto packfile = std::make_shared<Packfile>();
  packfile->file.emplace(std::move(file));
  packfile->id = id;
  packfile->data.length = size;
  packfile->published_length.store(size);
  // Bytes already in the file need no writeback; start_writeback measures its steps from here.
  packfile->writeback_from.store(size);
  // Capped, not wrapped: 0x100000005 bytes give 0xFFFFFFFF, where a bare cast would give 5.
  packfile->open_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFULL));
  packfile->sealed.store(size >= seal_threshold);
  return packfile;
}

std::shared_ptr<Packfile> Packfile::in_memory(std::uint32_t id) {
  auto packfile = std::make_shared<Packfile>();
  packfile->id = id;
  return packfile;
}

std::shared_ptr<Packstore> new_packstore(std::optional<std::filesystem::path> folder,
                                         std::shared_ptr<storage::MaintenanceState> growth_trigger,
                                         std::uint64_t seal_threshold) {
  auto packstore = std::make_shared<Packstore>();
  if (folder) packstore->dir = *folder / "pack";
  packstore->growth_trigger = std::move(growth_trigger);
  // At 0 even an empty packfile would count as full, and ensure_writable_packfiles would find none
  // to write to.
  packstore->seal_threshold = std::clamp<std::uint64_t>(seal_threshold, 1, kSealThreshold);
  return packstore;
}

void publish_packfiles(Packstore& packstore) {
  // Copied before the mutex is taken, so the caller must already keep the list from changing.
  auto copy = std::make_shared<const std::vector<std::shared_ptr<Packfile>>>(packstore.packfiles);
  std::lock_guard lock(packstore.published_lock);
  packstore.published_packfiles = std::move(copy);
}

std::vector<PackfileState> packfile_states_now(const Packstore& packstore) {
  std::shared_ptr<const std::vector<std::shared_ptr<Packfile>>> packfiles;
  {
    std::lock_guard lock(packstore.published_lock);
    packfiles = packstore.published_packfiles;
  }
  std::vector<PackfileState> states;
  // Null until the first publish.
  if (!packfiles) return states;
  states.reserve(packfiles->size());
  for (const auto& packfile : *packfiles)
    states.push_back(PackfileState{packfile->id, packfile->open_length, packfile->published_length.load(),
                                   packfile->sealed.load(), packfile->needs_sync.load()});
  return states;
}

void add_pending_mark(Packstore& packstore, PackLength mark) {
  std::lock_guard lock(packstore.marks_lock);
  packstore.pending_marks.push_back(mark);
}

}  // namespace vossel::pack
