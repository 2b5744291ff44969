/*
 * Checks the catalogue of context messages against itself and against the declared message
 * constants. One pass over the rows looks for repeats and wrong placeholder counts, another
 * collects the rows whose shape is not Plain and compares them with a full list. The last test
 * pins single texts, area paths and target lists, so an edit to a message has to be made here as
 * well.
 */
#include "vossel/error_set/context_catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vossel/error_set/context_messages.hpp"

namespace vossel::error_set {
namespace {

// Uniqueness is per area: the key pairs area with text, so two areas may share a wording. emplace
// reports false for a pair already seen.
TEST(ContextCatalogue, NoAreaRepeatsAMessageAndAritiesMatchPlaceholders) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const ContextCatalogueRow& row : context_catalogue()) {
    EXPECT_TRUE(seen.emplace(row.area, row.text).second) << row.area << ": " << row.text;
    EXPECT_EQ(row.arity, count_placeholders(row.text)) << row.text;
    EXPECT_FALSE(row.target_names.empty()) << row.area;
    // Only Plain rows may have placeholders; the other shapes carry fixed text.
    if (row.shape != ContextShape::Plain) {
      EXPECT_EQ(row.arity, 0u) << row.text;
    }
  }
}

TEST(ContextCatalogue, SpecialStepsHaveTheirShapes) {
  std::map<std::string_view, ContextShape> special;
  for (const ContextCatalogueRow& row : context_catalogue()) {
    // Filtering on shape comes first because a text can be Plain in one area and special in
    // another. Keyed by text alone, the map keeps one entry if several areas share a special text.
    if (row.shape != ContextShape::Plain) special.emplace(row.text, row.shape);
  }
  const std::map<std::string_view, ContextShape> expected{
      {"path not found in state", ContextShape::Replacing},
      {"resolving branch", ContextShape::Replacing},
      {"reading the metadata of the branch to archive", ContextShape::Replacing},
      {"branch missing on remote", ContextShape::Replacing},
      {"remote unavailable for branch lookup", ContextShape::Replacing},
      {"the login token has expired and there is no refresh token", ContextShape::Replacing},
      {"Invalid branch specifier", ContextShape::Specifier},
      {"The token is not suitable for what you intend to do", ContextShape::Logged},
      {"The token refresh task ended without an answer", ContextShape::Source},
      {"Token store entry vanished while the store was locked", ContextShape::Source},
  };
  // Comparing whole maps catches a missing row, a changed shape and an unexpected extra row alike.
  EXPECT_EQ(special, expected);
  // "resolving branch" replaces only at the branch reset; file history annotates.
  static_assert(std::is_same_v<decltype(context::revision_branch_reset::resolving_branch),
                               const ReplacingMessage<context::revision_branch_reset::Area>>);
  // The const belongs in the compared type: decltype of a constexpr variable is const-qualified,
  // and is_same would fail without it.
  static_assert(std::is_same_v<decltype(context::revision_file_history::resolving_branch),
                               const ContextMessage<context::revision_file_history::Area>>);
}

// Compared character for character, including the final full stop of the data store message. A
// fixed message exposes its wording as text, a template as pattern with the {} still in it.
TEST(ContextCatalogue, TextsStandAsWrittenTyposIncluded) {
  EXPECT_EQ(context::revision_revision_sync::failed_to_synchornize_a_layer.text, "Failed to synchornize a layer");
  EXPECT_EQ(context::storage_local_immutable_store::failed_to_create_data_store_for_repository.text,
            "Failed to create data store for repository.");
  EXPECT_EQ(context::revision_repository::failed_to_read_the_virtual_clones.pattern,
            "Failed to read the virtual clone's {}");
  EXPECT_EQ(context::transport_auth_exchange::the_token_is_not_suitable_for_what_you_intend_to_do.log_target,
            "vossel_transport::auth::exchange");
  EXPECT_EQ(context::revision_util_path::Area::path, "vossel-revision/src/util/path");
  // The target names form one string joined by ", ", so their order counts too.
  EXPECT_EQ(context::revision_fs_filesystem_provider::Area::target_names,
            "FileWriteError, LinkError, RealizeError, UnstageError, MergeError, FilesystemProviderError, DirtyError, "
            "RepositoryError, CommitError, LayerError, StageError, StatusError, FileInfoError, FileError");
}

}  // namespace
}  // namespace vossel::error_set
