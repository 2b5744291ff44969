/*
 * Checks that a kind keeps one interface code whichever error set holds it. The first test
 * compares hand-picked kinds with literal codes; the second walks the kind list and compares both
 * sets with the union, so a differing table entry for a listed kind shows up there.
 */
#include "vossel/records/error_codes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vossel::records {
namespace {

using namespace vossel::error_set;

// One value of a kind, as each set would hold it.
struct CodeCase {
  // A factory rather than a value, since a case builds its kind anew for the union and for each
  // set.
  std::function<VosselErrorKind()> make;
  std::int32_t code;
};

TEST(FurtherSetCodes, KindsKeepTheirCodesInBothSets) {
  const CodeCase cases[] = {
      {[] { return VosselErrorKind::make(NotAuthenticated{}); }, 16},
      {[] { return VosselErrorKind::make(NotAuthorized{}); }, 17},
      {[] { return VosselErrorKind::make(AddressNotFound{}); }, 80},
      {[] { return VosselErrorKind::internal("lost"); }, -1},
      {[] { return VosselErrorKind::make(RepositoryAlreadyExists{"/r"}); }, 58},
      {[] { return VosselErrorKind::make(InvalidNodeHierarchy{1, 2, 3}); }, 8},
      {[] { return VosselErrorKind::make(MissingIdentity{}); }, 110},
      {[] { return VosselErrorKind::make(SlowDown{}); }, 31},
  };
  for (const CodeCase& c : cases) {
    const VosselErrorKind original = c.make();
    SCOPED_TRACE(original.display());
    const LinkError link = c.make();
    const FileResetError reset = c.make();
    EXPECT_EQ(original.code(), c.code);
    EXPECT_EQ(link_error_kind_code(link), c.code);
    EXPECT_EQ(file_reset_error_kind_code(reset), c.code);
    EXPECT_EQ(reset.kind(), original.kind());
  }
}

// Folds over the comma operator, calling the lambda once per kind in the list; `K{}` needs a
// default-constructible kind.
template <class... K>
void expect_codes_match_union(KindList<K...>) {
  (
      [] {
        const std::int32_t expected = VosselErrorKind::make(K{}).code();
        EXPECT_EQ(link_error_kind_code(LinkError::make(K{})), expected) << kind_name(K::id);
        EXPECT_EQ(file_reset_error_kind_code(FileResetError::make(K{})), expected) << kind_name(K::id);
        // -1 is the code of the internal kind, which the calling test checks apart.
        EXPECT_NE(expected, -1) << kind_name(K::id);
      }(),
      ...);
}

TEST(FurtherSetCodes, EveryKindMatchesTheUnion) {
  expect_codes_match_union(AllKinds{});
  EXPECT_EQ(link_error_kind_code(LinkError::internal("x")), -1);
  EXPECT_EQ(file_reset_error_kind_code(FileResetError::internal("x")), -1);
}

}  // namespace
}  // namespace vossel::records
