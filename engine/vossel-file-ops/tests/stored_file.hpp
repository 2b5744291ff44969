#pragma once
// Stores a file into a test repository as a commit stores working files
// (the repository id as the address's second part unless `tail` is given),
// waiting for every put.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "vossel/repository/open_repository.hpp"
#include "vossel/write/write_content.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::file_ops::test {

inline asio::awaitable<storage::Address> store_as_working_file(repository::SharedRepository repo,
                                                               std::filesystem::path file,
                                                               std::optional<storage::Id16> tail = std::nullopt) {
  auto tracker = std::make_shared<write::WriteTracker>();
  write::StoreContext context;
  context.target.store = repo->record->stores.immutable;
  context.target.partition = repo->id();
  context.target.tracker = tracker;
  auto written = co_await write::write_file_content(file, tail.value_or(repo->id()), write::FragmentWriteOptions{}, context);
  context = {};
  EXPECT_TRUE(written) << written.error().display();
  EXPECT_TRUE(co_await write::await_all(std::move(tracker)));
  co_return written ? written->address : storage::Address{};
}

}  // namespace vossel::file_ops::test
