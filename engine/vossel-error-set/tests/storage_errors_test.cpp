#include "vossel/error_set/storage_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vossel::error_set {
namespace {

ContentAddress sample_address() {
  ContentAddress address;
  for (std::size_t i = 0; i < address.hash.size(); ++i) address.hash[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < address.second.size(); ++i) address.second[i] = static_cast<std::uint8_t>(0xf0 + i);
  return address;
}

const std::string kAddressHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct MemberCase {
  std::function<StorageError()> make;
  std::size_t position;
  std::string display;
  std::string inner_debug;  // the member kind's own debug form
};

std::vector<MemberCase> storage_members() {
  Hash32 payload{};
  payload.fill(0xab);
  std::string payload_hex;
  for (int i = 0; i < 32; ++i) payload_hex += "ab";
  return {
      {[] { return StorageError::make(AddressNotFound{sample_address()}); }, 0, "Address not found: " + kAddressHex,
       "AddressNotFound(" + kAddressHex + ")"},
      {[payload] { return StorageError::make(PayloadNotFound{payload}); }, 1, "Payload not found: " + payload_hex,
       "PayloadNotFound(" + payload_hex + ")"},
      {[] { return StorageError::make(NotConnected{"offline"}); }, 2, "Not connected to remote: offline",
       "NotConnected { reason: \"offline\" }"},
      {[] { return StorageError::make(Disconnected{}); }, 3, "Disconnected from server", "Disconnected"},
      {[] { return StorageError::make(SlowDown{}); }, 4, "Store overloaded, slow down", "SlowDown"},
      {[] { return StorageError::make(Oversized{"chunk"}); }, 5, "Oversized: chunk",
       "Oversized { context: \"chunk\" }"},
      {[] { return StorageError::make(InvalidArguments{"bad"}); }, 6, "invalid arguments: bad",
       "InvalidArguments { reason: \"bad\" }"},
      {[] { return StorageError::make(Maintenance{}); }, 7, "Server is in maintenance mode", "Maintenance"},
      {[] { return StorageError::make(NoRemote{}); }, 8, "No remote configured", "NoRemote"},
      {[] { return StorageError::make(NotAuthenticated{}); }, 9, "Not authenticated", "NotAuthenticated"},
      {[] { return StorageError::make(NotAuthorized{}); }, 10, "Not authorized to access repository",
       "NotAuthorized"},
      {[] { return StorageError::make(NotFound{}); }, 11, "Not found", "NotFound"},
      {[] { return StorageError::make(NotSupported{"list"}); }, 12, "Operation not supported: list",
       "NotSupported { operation: \"list\" }"},
      {[] { return StorageError::internal("disk on fire"); }, 13, "disk on fire", "Internal"},
  };
}

TEST(StorageErrorSets, StorageErrorMemberPositionsTextsAndDebug) {
  for (const MemberCase& c : storage_members()) {
    const StorageError error = c.make();
    SCOPED_TRACE(c.display);
    EXPECT_EQ(error.value().index(), c.position);
    EXPECT_EQ(error.display(), c.display);
    const std::string debug = error.debug();
    EXPECT_EQ(debug.rfind(std::string(error.kind_name()) + "(", 0), 0u) << debug;
    EXPECT_NE(debug.find(c.inner_debug), std::string::npos) << debug;
    // The alternate form spreads the value over lines.
    EXPECT_NE(error.debug(true).find('\n'), std::string::npos);
  }
}

TEST(StorageErrorSets, StoreErrorMemberPositions) {
  struct Case {
    std::function<DataStoreError()> make;
    std::size_t position;
  };
  const Case cases[] = {
      {[] { return DataStoreError::make(AddressNotFound{}); }, 0},
      {[] { return DataStoreError::make(PayloadNotFound{}); }, 1},
      {[] { return DataStoreError::make(SlowDown{}); }, 2},
      {[] { return DataStoreError::make(Oversized{"x"}); }, 3},
      {[] { return DataStoreError::make(NotFound{}); }, 4},
      {[] { return DataStoreError::make(Disconnected{}); }, 5},
      {[] { return DataStoreError::make(NotAuthorized{}); }, 6},
      {[] { return DataStoreError::make(NotAuthenticated{}); }, 7},
      {[] { return DataStoreError::make(Maintenance{}); }, 8},
      {[] { return DataStoreError::make(NoRemote{}); }, 9},
      {[] { return DataStoreError::make(NotSupported{"x"}); }, 10},
      {[] { return DataStoreError::internal("x"); }, 11},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make().value().index(), c.position);
  // A kind the local stores lack is carried as Internal.
  const DataStoreError foreign = DataStoreError(new_traced(InvalidArguments{"r"}));
  EXPECT_TRUE(foreign.is<Internal>());
  EXPECT_EQ(foreign.display(), "invalid arguments: r");
}

TEST(StorageErrorSets, NotSupportedDisplaysAlikeInBothSets) {
  const DataStoreError store = DataStoreError::make(NotSupported{"rename"});
  const StorageError storage = StorageError::make(NotSupported{"rename"});
  EXPECT_EQ(store.display(), storage.display());
  EXPECT_EQ(store.value().index(), 10u);
  EXPECT_EQ(storage.value().index(), 12u);
}

TEST(StorageErrorSets, CoerceBoxedMembersOrHandTheErrorBack) {
  auto slow = coerce_into_storage_error(box_store_error(DataStoreError::make(SlowDown{})));
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->is<SlowDown>());
  EXPECT_EQ(slow->trace().locations.size(), 1u);

  auto text = coerce_into_storage_error(box_text_member(Oversized{"big"}, Trace::starting_with(Location::here())));
  ASSERT_TRUE(text.has_value());
  ASSERT_NE(text->get_if<Oversized>(), nullptr);
  EXPECT_EQ(text->get_if<Oversized>()->inner.context, "big");

  BoxedSource io{make_errno_error(EIO), false, Trace::starting_with(Location::here())};
  const std::string io_text = io.error->display();
  auto back = coerce_into_storage_error(std::move(io));
  ASSERT_FALSE(back.has_value());
  StorageError wrapped = wrap_internal_error<StorageError>(std::move(back).error());
  push_storage_error_frame(wrapped, Location::with_context("store put failed"));
  EXPECT_TRUE(wrapped.is<Internal>());
  EXPECT_EQ(wrapped.display(), "store put failed: " + io_text);

  // An Internal's source is passed on unchanged, never coerced.
  auto internal = coerce_into_storage_error(box_storage_error(StorageError::internal("inner")));
  ASSERT_FALSE(internal.has_value());
  EXPECT_TRUE(internal.error().from_internal);
  EXPECT_EQ(internal.error().error->display(), "inner");
}

TEST(StorageErrorSets, StoreResultWithContext) {
  std::expected<int, DataStoreError> ok = 7;
  auto passed = store_result_with_context(std::move(ok), "reading the store");
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 7);

  std::expected<void, DataStoreError> not_found = std::unexpected(DataStoreError::make(NotFound{}));
  auto member = store_result_with_context(std::move(not_found), "reading the store");
  ASSERT_FALSE(member.has_value());
  EXPECT_TRUE(member.error().is<NotFound>());
  ASSERT_EQ(member.error().trace().locations.size(), 2u);
  EXPECT_EQ(*member.error().trace().locations[1].context, "reading the store");

  std::expected<void, DataStoreError> failed = std::unexpected(
      store_io_error_with_context(std::make_error_code(std::errc::no_space_on_device), "Failed to flush store to disk"));
  auto internal = store_result_with_context(std::move(failed), "flushing");
  ASSERT_FALSE(internal.has_value());
  EXPECT_TRUE(internal.error().is<Internal>());
  EXPECT_EQ(internal.error().display().rfind("flushing: ", 0), 0u);
  EXPECT_TRUE(internal.error().io_error_code().has_value());
}

TEST(StorageErrorSets, BuildersStartWithOneFrame) {
  const StorageError slow = slow_down_at();
  EXPECT_TRUE(slow.is<SlowDown>());
  EXPECT_EQ(slow.trace().locations.size(), 1u);
  const StorageError invalid = invalid_arguments_at("offset past the end");
  EXPECT_EQ(invalid.display(), "invalid arguments: offset past the end");
  EXPECT_EQ(invalid.trace().locations.size(), 1u);

  const DataStoreError internal =
      store_internal_with_context(make_message_error("bad bytes"), "Failed to deserialize mutable store bucket");
  EXPECT_TRUE(internal.is<Internal>());
  ASSERT_EQ(internal.trace().locations.size(), 1u);
  EXPECT_EQ(*internal.trace().locations[0].context, "Failed to deserialize mutable store bucket");
  EXPECT_EQ(internal.display(), "Failed to deserialize mutable store bucket: bad bytes");
  EXPECT_GE(internal.trace().locations.capacity(), kInitialTraceFrames);

  DataStoreError store = DataStoreError::make(AddressNotFound{sample_address()});
  store = push_store_error_frame(std::move(store), "reading the branch record");
  EXPECT_TRUE(store.is<AddressNotFound>());
  ASSERT_EQ(store.trace().locations.size(), 2u);
  EXPECT_EQ(*store.trace().locations[1].context, "reading the branch record");
}

TEST(StorageErrorSets, InternalDisplaysNewestContextFrame) {
  StorageError error = StorageError::internal(make_message_error("root"));
  EXPECT_EQ(error.display(), "root");
  push_storage_error_frame(error, Location::with_context("inner step"));
  push_storage_error_frame(error, Location::here());
  EXPECT_EQ(error.display(), "inner step: root");
  push_storage_error_frame(error, Location::with_context("outer step"));
  EXPECT_EQ(error.display(), "outer step: root");
}

// A full trace makes room for the newest frame: the outer context a caller
// adds last is what the error shows.
TEST(StorageErrorSets, ASeventeenthFrameReplacesTheOldestAndMarksOverflow) {
  StorageError error = StorageError::internal(make_message_error("root"));
  for (int i = 1; i < 16; ++i) push_storage_error_frame(error, Location::with_context("frame " + std::to_string(i)));
  ASSERT_EQ(error.trace().locations.size(), 16u);
  EXPECT_FALSE(error.trace().overflow);
  push_storage_error_frame(error, Location::with_context("frame 16"));
  EXPECT_EQ(error.trace().locations.size(), 16u);
  EXPECT_TRUE(error.trace().overflow);
  EXPECT_EQ(*error.trace().locations.back().context, "frame 16");
  EXPECT_EQ(*error.trace().locations.front().context, "frame 1");  // the creation frame went first
  EXPECT_EQ(error.display(), "frame 16: root");
}

}  // namespace
}  // namespace vossel::error_set
