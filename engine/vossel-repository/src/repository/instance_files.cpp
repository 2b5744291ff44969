#include "vossel/repository/instance_files.hpp"

#include <string>
#include <system_error>

#include "vossel/config/config_file.hpp"
#include "vossel/store_handles/handles.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

fs::path find_instance_vossel_directory(const fs::path& working_copy) {
  std::error_code ec;
  const fs::path older = working_copy / ".kvt";
  if (fs::is_directory(older, ec)) return older;
  return working_copy / ".vossel";
}

asio::awaitable<RepositoryResult<InstanceIds>> read_instance_file(fs::path engine_folder, fs::path working_copy) {
  const fs::path file = engine_folder / kInstanceFileName;
  auto bytes = co_await config::read_config_bytes(file);
  if (!bytes) co_return std::unexpected(RepositoryError(std::move(bytes).error()).context("Failed to read the instance file"));
  if (!bytes->has_value())
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryNotFound{working_copy.string()}));
  const std::string& text = **bytes;
  if (text.size() != kInstanceFileSize)
    co_return std::unexpected(RepositoryError::internal("Damaged instance file " + file.string()));
  InstanceIds ids;
  std::copy_n(text.begin(), 16, ids.repository.begin());
  std::copy_n(text.begin() + 16, 16, ids.instance.begin());
  co_return ids;
}

asio::awaitable<RepositoryResult<void>> create_repository_instance(fs::path working_copy, InstanceIds ids) {
  const fs::path engine = find_instance_vossel_directory(working_copy);
  std::error_code ec;
  if (fs::exists(engine / kInstanceFileName, ec))
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryAlreadyExists{working_copy.string()}));
  fs::create_directories(engine, ec);
  if (ec) co_return std::unexpected(RepositoryError::io(ec, "Failed to create the engine folder"));
  auto stores = co_await store_handles::open_repository_stores(engine);
  if (!stores) co_return std::unexpected(RepositoryError(std::move(stores).error()).context("Failed to create stores"));
  std::string bytes(ids.repository.begin(), ids.repository.end());
  bytes.append(ids.instance.begin(), ids.instance.end());
  auto written = co_await config::write_config_text(engine / kInstanceFileName, std::move(bytes));
  if (!written)
    co_return std::unexpected(RepositoryError(std::move(written).error()).context("Failed to write the instance file"));
  co_return RepositoryResult<void>{};
}

}  // namespace vossel::repository
