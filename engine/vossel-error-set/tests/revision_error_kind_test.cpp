#include <gtest/gtest.h>

#include <string>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {
namespace {

TEST(RevisionErrorKind, MembersAreInDeclarationOrderWithTheTableCodes) {
  const KindId order[] = {
      KindId::NodeNotFound,        KindId::LinkNotFound,         KindId::NotFound,
      KindId::RevisionNotFound,    KindId::WriteRequired,        KindId::Oversized,
      KindId::InvalidArguments,    KindId::InvalidPath,          KindId::InvalidNodeHierarchy,
      KindId::AddressNotFound,     KindId::Disconnected,         KindId::Maintenance,
      KindId::NoRemote,            KindId::NotAuthenticated,     KindId::NotAuthorized,
      KindId::NotConnected,        KindId::NotSupported,         KindId::PayloadNotFound,
      KindId::SlowDown,            KindId::AlreadyLinked,        KindId::BranchAdvanced,
      KindId::BranchAlreadyExists, KindId::BranchNotFound,       KindId::Conflict,
      KindId::DeleteCurrent,       KindId::DeleteDefault,        KindId::DeleteProtected,
      KindId::Divergent,           KindId::FileNotFound,         KindId::IdenticalMetadata,
      KindId::LayerNotFound,       KindId::LinkPathNotFound,     KindId::LocalModifications,
      KindId::LockNotFound,        KindId::LockNotOwned,         KindId::MaxHistorySearchDepth,
      KindId::NotALayer,           KindId::NotALink,             KindId::NothingStaged,
      KindId::RepositoryAlreadyExists, KindId::RepositoryNotFound, KindId::SharedStoreNotFound,
      KindId::TokenNotFound,       KindId::MissingIdentity,      KindId::Internal,
  };
  const auto& codes = RevisionErrorKind::member_codes();
  ASSERT_EQ(codes.size(), std::size(order));
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], kind_code(order[i])) << i;
  EXPECT_EQ(RevisionErrorKind::make(SlowDown{}).value().index(), 18u);
}

TEST(RevisionErrorKind, DisplayTexts) {
  EXPECT_EQ(RevisionErrorKind::make(NodeNotFound{}).display(), "Node not found");
  // Node 5 recorded under 7, reached from 9.
  EXPECT_EQ(RevisionErrorKind::make(InvalidNodeHierarchy{5, 9, 7}).display(),
            "Node 5 has parent 7 but was reached as a child of 9");
  EXPECT_EQ(RevisionErrorKind::make(AddressNotFound{}).display(),
            "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0'));
  EXPECT_EQ(RevisionErrorKind::make(BranchAlreadyExists{"dev"}).display(),
            "Branch dev already exists, use switch instead");
}

TEST(RevisionErrorKind, InternalShowsTheNewestContextBeforeItsSource) {
  RevisionErrorKind bare = RevisionErrorKind::internal("Task failure");
  EXPECT_EQ(bare.display(), "Task failure");
  RevisionErrorKind framed = RevisionErrorKind::internal("disk gone").context("a").context("b");
  EXPECT_EQ(framed.display(), "b: disk gone");
}

}  // namespace
}  // namespace vossel::error_set
