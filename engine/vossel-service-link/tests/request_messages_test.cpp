/*
 * Pins the bytes of a service request and checks that decoding gives the same record back. A
 * request is the globals, one byte for the call's position, the call's fields and three
 * environment elements, with no separators, so the tests find a part by adding up the sizes before
 * it and cutting the environment off the end. The tests that work with offsets use default
 * globals, which keeps those sums fixed. Others sweep over the call variants, damage single bytes
 * or read the environment from the process.
 */
#include "vossel/service_link/request_messages.hpp"

#include <gtest/gtest.h>

#include "vossel/service_link/columnar_codec.hpp"
#include "vossel/testing/env_guard.hpp"
#include "wire_samples.hpp"

namespace vossel::service_link {
namespace {

// The 28 globals columns of a default record: four empty texts (8 bytes each),
// five u8, two u32, three u8, three u64, u8, u64, u8, u8, two texts, u32, u64,
// the auth mode, u8, u8.
constexpr std::size_t kDefaultGlobalsBytes = 4 * 8 + 5 + 2 * 4 + 3 + 3 * 8 + 1 + 8 + 1 + 1 + 2 * 8 + 4 + 8 + 1 + 1 + 1;

// An absent element still writes its flag, a single 0, so this environment adds exactly three
// bytes. That is why the tests stop at end() - 3 when they want the call's fields alone.
const RequestEnvironment kNoEnvironment{};

TEST(ServiceRequest, ACallWithoutFieldsHoldsGlobalsPositionAndEnvironmentOnly) {
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(VosselNotificationSubscribeArgs{})};
  const auto bytes = encode_service_request(record, kNoEnvironment);
  // The default globals come to 114 bytes, so the position byte sits at offset 114 and the whole
  // request has 114 + 1 + 3 = 118 bytes.
  ASSERT_EQ(bytes.size(), kDefaultGlobalsBytes + 1 + 3);
  EXPECT_EQ(bytes[kDefaultGlobalsBytes], 117);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(ServiceRequest, BranchSwitchCarriesPosition22AndItsFourFields) {
  VosselBranchSwitchArgs args{"main", "r1", 1, 0};
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(args)};
  const auto bytes = encode_service_request(record, kNoEnvironment);
  ASSERT_EQ(bytes[kDefaultGlobalsBytes], 22);
  // A text is an eight-byte length, lowest byte first, followed by its characters without a
  // terminator; the last two fields take one byte each.
  const std::vector<std::uint8_t> fields(bytes.begin() + kDefaultGlobalsBytes + 1, bytes.end() - 3);
  const std::vector<std::uint8_t> expected{4, 0, 0, 0, 0, 0, 0, 0, 'm', 'a', 'i', 'n',
                                           2, 0, 0, 0, 0, 0, 0, 0, 'r', '1', 1,   0};
  EXPECT_EQ(fields, expected);
  auto decoded = decode_service_request(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->record.call.position, 22);
  EXPECT_EQ(decoded->record.call.args[0].as_text(), "main");
  EXPECT_EQ(call_variant_name(22), "BranchSwitch");
}

// The sign-in: the remote's address, then the flags 1 and 0; the token-store
// call: its one byte.
TEST(ServiceRequest, TheSignInFlowsCallsCarryPositions2And3AndTheirFields) {
  struct Case {
    VosselCall call;
    std::uint8_t position;
    std::string_view name;
    std::vector<std::uint8_t> fields;
  };
  // The login sets only the address, so its trailing 1 and 0 are defaults of the args type, as is
  // the check's single 0. A changed default shows up here as changed bytes.
  const std::vector<Case> cases = {
      {VosselCall::of(VosselAuthLoginArgs{"v://h"}), 2, "AuthLogin",
       {5, 0, 0, 0, 0, 0, 0, 0, 'v', ':', '/', '/', 'h', 1, 0}},
      {VosselCall::of(VosselAuthCheckArgs{}), 3, "AuthCheck", {0}},
  };
  for (const Case& c : cases) {
    const auto bytes = encode_service_request(ServiceRequestRecord{VosselGlobals{}, c.call}, kNoEnvironment);
    ASSERT_EQ(bytes[kDefaultGlobalsBytes], c.position);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kDefaultGlobalsBytes + 1, bytes.end() - 3), c.fields)
        << c.name;
    auto decoded = decode_service_request(bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->record.call.position, c.position);
    EXPECT_EQ(call_variant_name(c.position), c.name);
  }
}

TEST(ServiceRequest, StorageGetFileCarriesPosition132AndItsItems) {
  VosselStorageGetFileArgs args;
  args.handle.handle_id = 9;
  VosselStorageGetFileItem item;
  item.id = 4;
  item.path = "out/file";
  item.length = 100;
  // Two elements instead of one, so that the array's repeated fields are exercised and not just a
  // single item.
  args.items = {item, item};
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(args)};
  auto decoded = decode_service_request(encode_service_request(record, kNoEnvironment));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->record.call.position, 132);
  EXPECT_TRUE(wire_equal(decoded->record.call.args, record.call.args));
  ASSERT_EQ(decoded->record.call.args[1].as_array()->size(), 2u);
}

TEST(ServiceRequest, CloneEnumerationsTravelAsTheirPositions) {
  VosselRepositoryCloneArgs args;
  args.vfs = VosselVfs::Fuse;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(args)};
  const auto bytes = encode_service_request(record, kNoEnvironment);
  // text text text u8 u8, then vfs; texts are empty (8 bytes each).
  const std::size_t at = kDefaultGlobalsBytes + 1 + 3 * 8 + 2;
  // The offset is 114 + 1 + 24 + 2 = 141. One byte for vfs and 24 for three empty texts put
  // use_shared_store at 166. A non-empty text in front of a field would shift it.
  EXPECT_EQ(bytes[at], 3);
  EXPECT_EQ(bytes[at + 1 + 3 * 8], 2);  // after three more empty texts: use_shared_store
  auto decoded = decode_service_request(bytes);
  ASSERT_TRUE(decoded);
  // Enumerations decode to the same positions that travel on the wire, and args is indexed in
  // field order: vfs is the sixth field, use_shared_store the tenth.
  EXPECT_EQ(decoded->record.call.args[5].as_number(), 3u);
  EXPECT_EQ(decoded->record.call.args[9].as_number(), 2u);
}

TEST(ServiceRequest, GlobalsRoundTripInTheirOrder) {
  VosselGlobals globals;
  globals.path = "/p";
  globals.working_directory = "/w";
  globals.identity = "ann";
  globals.offline = 1;
  globals.storage_connection_count = 10;
  globals.file_parallel_count_limit = 10000;
  globals.compress_task_limit = 4;
  globals.supplied_credential_2 = "token";
  globals.auth_mode = VosselAuthMode::Oidc;
  globals.skip_verify = 1;
  ServiceRequestRecord record{globals, VosselCall::of(VosselBranchListArgs{1})};
  auto decoded = decode_service_request(encode_service_request(record, kNoEnvironment));
  ASSERT_TRUE(decoded);
  // The whole struct is compared, so the fields left alone above must also come back as their
  // defaults.
  EXPECT_EQ(decoded->record.globals, globals);
}

TEST(ServiceRequest, EnvironmentElementsArePresentOrAbsent) {
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(VosselNotificationUnsubscribeArgs{})};
  const RequestEnvironment environment{std::string("/g"), std::nullopt, std::string("")};
  const auto bytes = encode_service_request(record, environment);
  auto decoded = decode_service_request(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->environment[0], std::optional<std::string>("/g"));
  EXPECT_EQ(decoded->environment[1], std::nullopt);
  EXPECT_EQ(decoded->environment[2], std::optional<std::string>(""));
  // The call has no fields, so the environment follows the position byte directly. It is stored by
  // column: the flags 1, 0, 1, then the lengths 2 and 0 of the present elements, then the
  // characters of /g. The absent element has no length.
  const std::vector<std::uint8_t> tail(bytes.begin() + kDefaultGlobalsBytes + 1, bytes.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/', 'g'}));
}

TEST(ServiceRequest, EnvironmentIsReadAtTheTimeOfTheWrite) {
  testing::EnvGuard env;
  env.set("VOSSEL_GLOBAL_PATH", std::string("/global"));
  env.set("VOSSEL_AUTH_PATH", std::nullopt);
  env.set("VOSSEL_AUTH_STORE", std::string("\xff\xfe"));  // not UTF-8
  auto values = read_request_environment();
  EXPECT_EQ(values[0], std::optional<std::string>("/global"));
  EXPECT_EQ(values[1], std::nullopt);
  // A value that is not UTF-8 reads as absent, while the empty one set below reads as present. The
  // second call sees the new value, so nothing is kept from the first.
  EXPECT_EQ(values[2], std::nullopt);
  env.set("VOSSEL_AUTH_STORE", std::string(""));
  EXPECT_EQ(read_request_environment()[2], std::optional<std::string>(""));
}

TEST(ServiceRequest, EncodingIsDeterministicAndEmptyTextsEncodeAlike) {
  VosselRevisionCommitArgs args;
  args.message = "change";
  args.link_paths = {"a", ""};
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(args)};
  EXPECT_EQ(encode_service_request(record, kNoEnvironment), encode_service_request(record, kNoEnvironment));
  // An absent text and an empty one give the same bytes.
  ServiceRequestRecord absent{VosselGlobals{}, VosselCall{87, {}}};
  // The record above has position 87 and no field values at all, so the encoder has to write the
  // missing fields in their empty form to match this default commit byte for byte.
  ServiceRequestRecord empty{VosselGlobals{}, VosselCall::of(VosselRevisionCommitArgs{})};
  EXPECT_EQ(encode_service_request(absent, kNoEnvironment), encode_service_request(empty, kNoEnvironment));
}

TEST(ServiceRequest, EveryCallVariantRoundTrips) {
  for (std::size_t p = 0; p < kCallVariantCount; ++p) {
    std::uint32_t seed = static_cast<std::uint32_t>(p);
    const auto position = static_cast<std::uint8_t>(p);
    // The fields follow the list for each position, so a new call is covered once it is counted
    // and listed there.
    ServiceRequestRecord record{VosselGlobals{}, VosselCall{position, test::sample_record(call_variant_fields(position), seed)}};
    const auto bytes = encode_service_request(record, {std::string("x"), std::nullopt, std::string("y")});
    auto decoded = decode_service_request(bytes);
    ASSERT_TRUE(decoded) << p;
    EXPECT_TRUE(wire_equal(decoded->record.call.args, record.call.args)) << p;
    // The request ends with the character y of the third environment element, so even a cut of one
    // byte must be noticed.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
      ASSERT_FALSE(decode_service_request(std::span(bytes.data(), cut))) << p << "@" << cut;
  }
}

TEST(ServiceRequest, DamagedRequestsAreRefused) {
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(VosselBranchListArgs{})};
  auto bytes = encode_service_request(record, kNoEnvironment);
  auto position = bytes;
  // 162 is not the position of a call. Each kind of damage gets its own copy; bytes itself is
  // changed last, when it is no longer copied.
  position[kDefaultGlobalsBytes] = 162;
  EXPECT_FALSE(decode_service_request(position));
  auto presence = bytes;
  // With nothing in the environment, the last byte is the third element's flag, where only 0 and 1
  // have a meaning.
  presence.back() = 2;
  EXPECT_FALSE(decode_service_request(presence));
  bytes.push_back(0);
  EXPECT_FALSE(decode_service_request(bytes));
}

}  // namespace
}  // namespace vossel::service_link
