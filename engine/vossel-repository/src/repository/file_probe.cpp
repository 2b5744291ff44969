#include "vossel/repository/file_probe.hpp"

#include "vossel/write/stored_fragment.hpp"

namespace vossel::repository {

std::shared_ptr<state_data::FileProbe> make_file_probe(const Repository& repository) {
  auto probe = std::make_shared<state_data::FileProbe>();
  probe->records.store = repository.record->stores.mutable_store;
  probe->records.partition = repository.ids.repository;
  probe->records.cache = std::make_shared<state::RecordsCache>();
  probe->records.engine_dir = repository.engine_folder;
  write::StoredContentSource source;
  source.store = repository.record->stores.immutable;
  source.partition = repository.ids.repository;
  probe->compare = state_data::stored_content_comparer(source, repository.working_tree);
  return probe;
}

}  // namespace vossel::repository
