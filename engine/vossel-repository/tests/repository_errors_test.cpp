#include <gtest/gtest.h>

#include "vossel/repository/repository_errors.hpp"

namespace vossel::repository {
namespace {

using error_set::TransportError;

TEST(RepositoryErrors, ContextKeepsTheKindAndAddsTheFrameLast) {
  std::expected<int, error_set::StorageError> failed =
      std::unexpected(error_set::StorageError::make(error_set::InvalidArguments{"x"}));
  auto with = with_repository_context(std::move(failed), "Repository not found");
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().code(), 3);
  EXPECT_EQ(with.error().display(), "invalid arguments: x");
  ASSERT_TRUE(with.error().trace().locations.back().context);
  EXPECT_EQ(*with.error().trace().locations.back().context, "Repository not found");

  std::expected<int, error_set::StorageError> ok = 7;
  EXPECT_EQ(*with_repository_context(std::move(ok), "unused"), 7);
}

TEST(RepositoryErrors, AnInternalErrorKeepsItsSourceAcrossSets) {
  auto internal = error_set::StateError::internal("disk on fire");
  const auto* source = internal.source();
  RepositoryError repository_error(std::move(internal));
  LayerError layer_error(std::move(repository_error));
  EXPECT_EQ(layer_error.source(), source);
  EXPECT_EQ(layer_error.display(), "disk on fire");
}

TEST(RepositoryErrors, OnlyARealNotFoundReadsAsAbsent) {
  struct Case {
    const char* name;
    TransportError error;
    bool absent;
    std::int32_t code;
  };
  const Case cases[] = {
      {"not found", TransportError::make(error_set::NotFound{}), true, 79},
      {"address not found", TransportError::make(error_set::AddressNotFound{}), true, 80},
      {"disconnected", TransportError::make(error_set::Disconnected{}), false, 28},
      {"maintenance", TransportError::make(error_set::Maintenance{}), false, 30},
      {"slow down", TransportError::make(error_set::SlowDown{}), false, 31},
      {"not authenticated", TransportError::make(error_set::NotAuthenticated{}), false, 16},
      {"not authorized", TransportError::make(error_set::NotAuthorized{}), false, 17},
  };
  for (const Case& c : cases) {
    std::expected<int, TransportError> failed = std::unexpected(c.error);
    auto layer = layer_result_or_absent(std::move(failed), "reading the remote latest state");
    std::expected<int, TransportError> again = std::unexpected(c.error);
    auto lookup = revision_lookup_result_or_absent(std::move(again), "connecting to the remote revision service");
    if (c.absent) {
      ASSERT_TRUE(layer) << c.name;
      EXPECT_FALSE(layer->has_value()) << c.name;
      ASSERT_TRUE(lookup) << c.name;
      EXPECT_FALSE(lookup->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(layer) << c.name;
    EXPECT_EQ(layer.error().code(), c.code) << c.name;
    EXPECT_EQ(*layer.error().trace().locations.back().context, "reading the remote latest state") << c.name;
    ASSERT_FALSE(lookup) << c.name;
    EXPECT_EQ(lookup.error().code(), c.code) << c.name;
  }
}

TEST(RepositoryErrors, ABoxedKindComesBackWithItsPayloadAndFrames) {
  const RepositoryError cases[] = {
      RepositoryError::make(error_set::RepositoryNotFound{"acme/tools"}).context("Repository not found"),
      RepositoryError::make(error_set::WriteRequired{}),
      RepositoryError::make(error_set::InvalidNodeHierarchy{7, 3, 5}).context("walking"),
  };
  for (const RepositoryError& original : cases) {
    SCOPED_TRACE(original.display());
    RepositoryError copy = original;
    auto repository = coerce_error_into_repository_error_set(error_set::erase_error(std::move(copy)));
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->kind(), original.kind());
    EXPECT_EQ(repository->display(), original.display());
    EXPECT_EQ(repository->trace().locations.size(), original.trace().locations.size());
    trace_repository_error(*repository, error_set::Location::with_context("opening the repository"));
    EXPECT_EQ(*repository->trace().locations.back().context, "opening the repository");

    copy = original;
    auto layer = coerce_error_into_layer_error_set(error_set::erase_error(std::move(copy)));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->kind(), original.kind());
    EXPECT_EQ(layer->display(), original.display());
    trace_layer_error(*layer, error_set::Location::with_context("reading the local latest state"));
    EXPECT_EQ(layer->trace().locations.size(), original.trace().locations.size() + 1);
  }
  auto back = coerce_error_into_repository_error_set(error_set::erase_error(cases[0]));
  ASSERT_TRUE(back);
  const auto* found = back->get_if<error_set::RepositoryNotFound>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->inner.repository, "acme/tools");
}

TEST(RepositoryErrors, ABoxedInternalIsHandedBackWithItsSource) {
  auto internal = error_set::StateError::internal("disk on fire").context("Failed to load revision state");
  const auto* source = internal.source();
  auto boxed = coerce_error_into_layer_error_set(error_set::erase_error(std::move(internal)));
  ASSERT_FALSE(boxed);
  EXPECT_EQ(boxed.error().error.get(), source);
  auto wrapped = error_set::wrap_internal_error<RepositoryError>(std::move(boxed).error());
  EXPECT_EQ(wrapped.source(), source);
  EXPECT_EQ(wrapped.display(), "Failed to load revision state: disk on fire");
}

TEST(RepositoryErrors, ASeventeenthFrameDropsTheOldest) {
  auto error = RepositoryError::make(error_set::WriteRequired{});
  for (int i = 0; i < 20; ++i) error = std::move(error).context("frame " + std::to_string(i));
  EXPECT_EQ(error.trace().locations.size(), 16u);
  EXPECT_TRUE(error.trace().overflow);
  EXPECT_EQ(*error.trace().locations.back().context, "frame 19");
  EXPECT_EQ(error.display(), "Operation requires write access");
  EXPECT_EQ(error.code(), 19);
}

}  // namespace
}  // namespace vossel::repository
