#include "vossel/interface/interface_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::interface {
namespace {

using namespace error_set;

std::string text_of(const VosselString& text) { return std::string(view_of(text)); }

// The kind table as the interface publishes it: index, name and code.
struct KindRow {
  int index;
  const char* name;
  std::int32_t code;
};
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
  ASSERT_EQ(std::size(kPublishedKinds), static_cast<std::size_t>(kVosselErrorKindCount));
  for (const KindRow& row : kPublishedKinds) {
    const auto id = static_cast<KindId>(row.index);
    EXPECT_EQ(kind_name(id), row.name);
    EXPECT_EQ(kind_code(id), row.code) << row.name;
  }
}

TEST(InterfaceError, RecordsCarryCodeTextAndFrames) {
  struct Case {
    VosselErrorKind error;
    std::int32_t code;
    std::string text;
  };
  ContentAddress address;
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
    free_interface_error(record);
    EXPECT_EQ(record.code, 0);
  }
}

TEST(InterfaceError, InternalShowsTheNewestFrameMessage) {
  VosselErrorKind wrapped = VosselErrorKind::internal("disk on fire");
  wrapped.push_frame(Location::with_context("older context"));
  wrapped.push_frame(Location::with_context("newer context"));
  VosselInterfaceError record = build_interface_error(wrapped);
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(text_of(record.message), "newer context: disk on fire");
  ASSERT_EQ(record.locations.len, 3u);
  EXPECT_EQ(std::string(record.locations.ptr[2].message, record.locations.ptr[2].message_len), "newer context");
  free_interface_error(record);

  VosselInterfaceError plain = build_interface_error(VosselErrorKind::internal("disk on fire"));
  EXPECT_EQ(text_of(plain.message), "disk on fire");
  free_interface_error(plain);
}

TEST(InterfaceError, NoFramesGiveANullTraceAndSuccessIsEmpty) {
  VosselInterfaceError record = build_interface_error(41, "text", Trace{});
  EXPECT_EQ(record.locations.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
  free_interface_error(record);
  const VosselInterfaceError ok = success_interface_error();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.message.ptr, nullptr);
  EXPECT_EQ(ok.locations.ptr, nullptr);
}

}  // namespace
}  // namespace vossel::interface
