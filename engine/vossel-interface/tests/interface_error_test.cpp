/*
 * Compares the error kinds and the records built from them with fixed tables of codes and texts,
 * so that a change in what the interface publishes fails here. published_samples makes one error
 * for each kind in AllKinds, and these are matched by index against kPublishedKinds and
 * kPublishedTexts, so all three must keep the same order. Records come from build_interface_error
 * and go back through free_interface_error, and their texts are compared before that.
 */
#include "vossel/interface/interface_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vossel::interface {
namespace {

using namespace error_set;

// Copies the text, so the result stays usable after the record is freed.
std::string text_of(const VosselString& text) { return std::string(view_of(text)); }

// The kind table as the interface publishes it: index, name and code.
struct KindRow {
  int index;
  const char* name;
  std::int32_t code;
};
// Internal stays last: it has a row here but no entry in kPublishedTexts, and index 44 is used for
// it directly.
constexpr KindRow kPublishedKinds[] = {
    {0, "RepositoryAlreadyExists", 58}, {1, "RepositoryNotFound", 89}, {2, "NodeNotFound", 83},
    {3, "LinkNotFound", 84},           {4, "NotFound", 79},           {5, "FileNotFound", 82},
    {6, "RevisionNotFound", 88},       {7, "BranchNotFound", 87},     {8, "BranchAlreadyExists", 57},
    {9, "WriteRequired", 19},          {10, "Oversized", 118},        {11, "InvalidPath", 4},
    {12, "InvalidNodeHierarchy", 8},   {13, "InvalidArguments", 3},   {14, "AddressNotFound", 80},
    {15, "PayloadNotFound", 81},       {16, "AlreadyLinked", 56},     {17, "LayerNotFound", 86},
    {18, "Disconnected", 28},          {19, "SlowDown", 31},          {20, "NotAuthorized", 17},
    {21, "NotAuthenticated", 16},      {22, "Maintenance", 30},       {23, "NoRemote", 111},
    {24, "NotSupported", 9},           {25, "SharedStoreNotFound", 90}, {26, "Conflict", 43},
    {27, "NothingStaged", 40},         {28, "BranchAdvanced", 41},    {29, "LinkPathNotFound", 85},
    {30, "NotALink", 6},               {31, "NotALayer", 7},          {32, "LockNotFound", 91},
    {33, "LockNotOwned", 45},          {34, "TokenNotFound", 18},     {35, "IdenticalMetadata", 46},
    {36, "LocalModifications", 44},    {37, "DeleteCurrent", 48},     {38, "DeleteDefault", 49},
    {39, "DeleteProtected", 47},       {40, "Divergent", 42},         {41, "MaxHistorySearchDepth", 119},
    {42, "NotConnected", 29},          {43, "MissingIdentity", 110},  {44, "Internal", -1},
};

TEST(InterfaceError, TheOneKindTableMatchesThePublishedCodes) {
  // A kind counted in kVosselErrorKindCount but absent from this table fails here, before the loop
  // compares names and codes.
  ASSERT_EQ(std::size(kPublishedKinds), static_cast<std::size_t>(kVosselErrorKindCount));
  for (const KindRow& row : kPublishedKinds) {
    // The row index is cast to KindId, so it must equal the enumerator's value, not just the row's
    // place in the table.
    const auto id = static_cast<KindId>(row.index);
    EXPECT_EQ(kind_name(id), row.name);
    EXPECT_EQ(kind_code(id), row.code) << row.name;
  }
}

// The display texts as the interface publishes them, by kind index; "{}"
// stands for the kind's text field.
constexpr const char* kPublishedTexts[] = {
    "Repository already exist in path {}",
    "Repository not found: {}",
    "Node not found",
    "Link not found",
    "Not found",
    "file not found: {}",
    "revision not found: {}",
    "branch not found: {}",
    "Branch {} already exists, use switch instead",
    "Operation requires write access",
    "Oversized: {}",
    "invalid path: {}",
    "Node 5 has parent 9 but was reached as a child of 2",
    "invalid arguments: {}",
    "Address not found: {}",
    "Payload not found: {}",
    "Target repository is already used in a layer",
    "Layer not found",
    "Disconnected from server",
    "Store overloaded, slow down",
    "Not authorized to access repository",
    "Not authenticated",
    "Server is in maintenance mode",
    "No remote configured",
    "Operation not supported: {}",
    "A shared store was supposed to exist at {}",
    "Unable to commit when {} is still in conflict",
    "Nothing staged for commit",
    "Branch has been advanced by another instance, sync and re-stage to commit",
    "Link not found at path: {}",
    "Path is not a link: {}",
    "Path is not a layer: {}",
    "lock does not exist",
    "resource locked by somebody else",
    "No token stored",
    "New metadata was identical to original",
    "Local modifications prevent synchronization",
    "Cannot delete the current branch: {}",
    "Unable to delete default branch: {}",
    "Unable to delete a protected branch: {}",
    "Branch history is divergent",
    "Branch history has reached maximum search depth",
    "Not connected to remote: {}",
    "No commit identity configured; pass --identity or set identity in .vossel/config.toml",
};

// One value of kind K with "field" in its text field (a node hierarchy of
// 5, 2, 9; an address and a hash of 0xab bytes); the text it shows then.
template <class K>
VosselErrorKind published_sample() {
  // The kinds named in this chain get values of their own; the two generic branches at the end
  // cover the others, first with a text, then empty.
  if constexpr (std::is_same_v<K, InvalidNodeHierarchy>) {
    // Three different numbers show which field lands where: 5 is the node, 2 the parent it was
    // reached from and 9 the parent it has.
    return VosselErrorKind::make(InvalidNodeHierarchy{5, 2, 9});
  } else if constexpr (std::is_same_v<K, AddressNotFound>) {
    ContentAddress address;
    address.hash.fill(0xab);
    address.second.fill(0xab);
    return VosselErrorKind::make(AddressNotFound{address});
  } else if constexpr (std::is_same_v<K, PayloadNotFound>) {
    PayloadNotFound payload;
    payload.hash.fill(0xab);
    return VosselErrorKind::make(payload);
  } else if constexpr (std::is_same_v<K, BranchAdvanced>) {
    return VosselErrorKind::make(BranchAdvanced{});
  } else if constexpr (requires { K{std::string("field")}; }) {
    // Chosen at compile time for a kind that can be built from a single string; a kind that can't
    // falls through to the empty form.
    return VosselErrorKind::make(K{std::string("field")});
  } else {
    return VosselErrorKind::make(K{});
  }
}

// A comma fold runs left to right, so the samples come out in the order of the list, which the
// comparison by index relies on.
template <class... K>
std::vector<VosselErrorKind> published_samples(KindList<K...>) {
  std::vector<VosselErrorKind> out;
  (out.push_back(published_sample<K>()), ...);
  return out;
}

TEST(InterfaceError, EveryKindsRecordHasThePublishedCodeAndText) {
  const std::vector<VosselErrorKind> samples = published_samples(AllKinds{});
  // 45 rows against 44 samples: Internal is checked on its own after the loop.
  ASSERT_EQ(samples.size() + 1, std::size(kPublishedKinds)) << "every kind but Internal";
  ASSERT_EQ(std::size(kPublishedTexts), samples.size());
  // 32 times "ab" gives the 64 digits of a 32-byte hash filled with 0xab.
  std::string ab64;
  for (int i = 0; i < 32; ++i) ab64 += "ab";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const KindRow& row = kPublishedKinds[i];
    SCOPED_TRACE(row.name);
    // Guards the pairing by index: if AllKinds and the table differ in order, this shows it beside
    // the code and text mismatches that follow.
    EXPECT_EQ(static_cast<int>(samples[i].kind()), row.index);
    std::string expected = kPublishedTexts[i];
    // Index 14 is the address kind, shown as 64 digits, a dash and 32 digits; index 15 shows the
    // hash alone; the others can show only the word "field".
    const std::string field = row.index == 14 ? ab64 + "-" + ab64.substr(0, 32) : row.index == 15 ? ab64 : "field";
    // A text without "{}" stays as it is; in the others the first "{}" is replaced.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, field);
    VosselInterfaceError record = build_interface_error(samples[i]);
    EXPECT_EQ(record.code, row.code);
    EXPECT_EQ(text_of(record.message), expected);
    free_interface_error(record);
  }
  // Internal: the wrapped text behind the newest context message, code -1.
  VosselErrorKind internal = VosselErrorKind::internal("wrapped");
  internal.push_frame(Location::with_context("context"));
  VosselInterfaceError record = build_interface_error(internal);
  EXPECT_EQ(record.code, kPublishedKinds[44].code);
  EXPECT_EQ(text_of(record.message), "context: wrapped");
  free_interface_error(record);
  // The kinds of the smaller sets outside the union show their own texts.
  EXPECT_EQ(PushError::make(LinkDivergent{"lib", "main"}).display(),
            "Can't push the link at lib (branch main): the remote branch has newer revisions than yours");
  EXPECT_EQ(MountError::make(MountsBusy{{"/a", "/b"}}).display(), "Mounts are busy: /a, /b");
}

TEST(InterfaceError, RecordsCarryCodeTextAndFrames) {
  struct Case {
    VosselErrorKind error;
    std::int32_t code;
    std::string text;
  };
  ContentAddress address;
  // Different fill bytes show that neither part is printed in place of the other: "ab" 32 times, a
  // dash, then "01" 16 times.
  address.hash.fill(0xab);
  address.second.fill(0x01);
  const Case cases[] = {
      {VosselErrorKind::make(MissingIdentity{}), 110,
       "No commit identity configured; pass --identity or set identity in .vossel/config.toml"},
      {VosselErrorKind::make(RepositoryAlreadyExists{"/w"}), 58, "Repository already exist in path /w"},
      {VosselErrorKind::make(InvalidNodeHierarchy{5, 2, 9}), 8, "Node 5 has parent 9 but was reached as a child of 2"},
      {VosselErrorKind::make(AddressNotFound{address}), 80,
       "Address not found: " + [] {
         std::string hex;
         for (int i = 0; i < 32; ++i) hex += "ab";
         hex += "-";
         for (int i = 0; i < 16; ++i) hex += "01";
         return hex;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VosselInterfaceError record = build_interface_error(c.error);
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(text_of(record.message), c.text);
    ASSERT_EQ(record.locations.len, 1u);  // the raising site, without message
    EXPECT_NE(record.locations.ptr[0].file, nullptr);
    EXPECT_EQ(record.locations.ptr[0].message, nullptr);
    free_interface_error(record);
    // The first free clears the record, so the second finds nothing to release and the code reads
    // 0 afterwards.
    free_interface_error(record);
    EXPECT_EQ(record.code, 0);
  }
}

TEST(InterfaceError, InternalShowsTheNewestFrameMessage) {
  VosselErrorKind wrapped = VosselErrorKind::internal("disk on fire");
  // Frames are appended: with the raising site at index 0, the older context is at 1 and the newer
  // at 2, and only the newer one reaches the message.
  wrapped.push_frame(Location::with_context("older context"));
  wrapped.push_frame(Location::with_context("newer context"));
  VosselInterfaceError record = build_interface_error(wrapped);
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(text_of(record.message), "newer context: disk on fire");
  ASSERT_EQ(record.locations.len, 3u);
  EXPECT_EQ(std::string(record.locations.ptr[2].message, record.locations.ptr[2].message_len), "newer context");
  free_interface_error(record);

  // Without a context message nothing is put in front of the wrapped text.
  VosselInterfaceError plain = build_interface_error(VosselErrorKind::internal("disk on fire"));
  EXPECT_EQ(text_of(plain.message), "disk on fire");
  free_interface_error(plain);
}

TEST(InterfaceError, NoFramesGiveANullTraceAndSuccessIsEmpty) {
  // Code, text and an empty trace are passed directly, since an error made through a kind brings
  // at least the frame of its raising site.
  VosselInterfaceError record = build_interface_error(41, "text", Trace{});
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
  free_interface_error(record);
  // Needs no free: both pointers are null, so the record owns nothing.
  const VosselInterfaceError ok = success_interface_error();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.message.ptr, nullptr);
  EXPECT_EQ(ok.locations.ptr, nullptr);
}

}  // namespace
}  // namespace vossel::interface
