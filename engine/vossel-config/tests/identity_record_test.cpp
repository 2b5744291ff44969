/*
 * Feeds small TOML texts to the remote identity decoder and checks the decoded fields and the
 * exact error messages. A text goes through parse_toml_document into a TomlValue and then into
 * decode_remote_identity, which decodes the nested token record as well. Good texts are compared
 * by field or as whole records, bad ones by message through a table of cases. The tests share no
 * state and can run in any order.
 */
#include "vossel/config/identity_record.hpp"

#include <gtest/gtest.h>

namespace vossel::config {
namespace {

// A parse failure is recorded but does not stop the test: the caller goes on with an empty table,
// so a missing field reported after it is only a consequence.
TomlValue document(std::string_view text) {
  auto table = parse_toml_document(text);
  EXPECT_TRUE(table) << table.error().message;
  return TomlValue{table ? *table : TomlTable{}};
}

// A successful decode becomes the marker `(decoded)`, so a bad record that is accepted shows as a
// text mismatch and no absent error is read.
std::string identity_error(std::string_view text) {
  auto identity = decode_remote_identity(document(text));
  return identity ? "(decoded)" : identity.error().message;
}

TEST(IdentityRecordTest, MinimalIdentityTakesTheDefaults) {
  auto identity =
      decode_remote_identity(document("remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\n"));
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->remote, "r");
  EXPECT_EQ(identity->token.user_id, "u");
  EXPECT_EQ(identity->token.token, "t");
  EXPECT_TRUE(identity->token.acceptable_root_domains.empty());
  EXPECT_FALSE(identity->token.refresh_token);
  EXPECT_FALSE(identity->token.refresh_expires);
  EXPECT_FALSE(identity->token.scope);
}

TEST(IdentityRecordTest, EveryFieldIsRead) {
  // `unknown` and `more` have no counterpart in the expected record: extra keys are ignored at
  // both levels.
  auto identity = decode_remote_identity(document(
      "remote = 'r'\nunknown = 5\n[token]\nuser_id = 'u'\ntoken = 't'\n"
      "acceptable_root_domains = ['a.test', 'b.test']\nrefresh_token = 'rt'\n"
      "refresh_expires = 18446744073709551615\nscope = 's'\nmore = { x = 1 }\n"));
  ASSERT_TRUE(identity) << identity.error().message;
  // 18446744073709551615 is 2^64 - 1, the largest u64, which a signed 64-bit integer cannot hold.
  IdentityToken expected{"u", "t", {"a.test", "b.test"}, "rt", 18446744073709551615u, "s"};
  EXPECT_EQ(*identity, (RemoteIdentity{"r", expected}));

  // The positional form, in declaration order.
  auto holder = parse_toml_document(
      "v = ['u', 't', ['a.test', 'b.test'], 'rt', 18446744073709551615, 's']\n");
  ASSERT_TRUE(holder) << holder.error().message;
  auto positional = decode_identity_token(holder->at("v"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, expected);
}

// Covers accepted edges only; the refused expiries, -1 and 1.5, are rows of
// BadRecordsGiveTheirMessages.
TEST(IdentityRecordTest, RefreshExpiryMustBeAnUnsignedInteger) {
  auto zero = decode_remote_identity(
      document("remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nrefresh_expires = 0\n"));
  ASSERT_TRUE(zero) << zero.error().message;
  EXPECT_EQ(zero->token.refresh_expires, 0u);
  auto empty_domains = decode_remote_identity(
      document("remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nacceptable_root_domains = []\n"));
  ASSERT_TRUE(empty_domains);
  EXPECT_TRUE(empty_domains->token.acceptable_root_domains.empty());
}

struct BadIdentity {
  const char* text;
  const char* message;
};

TEST(IdentityRecordTest, BadRecordsGiveTheirMessages) {
  // `missing field` names no level, so a token table without its token and a document without the
  // table give the same text. `remote = 1` lacks the table too, yet the wrong type is what gets
  // reported.
  const BadIdentity cases[] = {
      {"remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nrefresh_expires = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nacceptable_root_domains = 'a.test'\n",
       "invalid type: string \"a.test\", expected a sequence"},
      {"remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nacceptable_root_domains = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"remote = 'r'\n[token]\ntoken = 't'\nacceptable_root_domains = ['a']\nrefresh_token = 'x'\n"
       "refresh_expires = 3\nscope = 's'\n",
       "missing field `user_id`"},
      {"remote = 'r'\n[token]\nuser_id = 'u'\n", "missing field `token`"},
      {"remote = 'r'\n", "missing field `token`"},
      {"[token]\nuser_id = 'u'\ntoken = 't'\n", "missing field `remote`"},
      {"remote = 1\n", "invalid type: integer `1`, expected a string"},
      {"remote = 'r'\ntoken = 'plain'\n",
       "invalid type: string \"plain\", expected struct IdentityToken"},
      {"remote = 'r'\ntoken = ['u', 't']\n",
       "invalid length 2, expected struct IdentityToken with 6 elements"},
      {"remote = 'r'\n[token]\nuser_id = 'u'\ntoken = 't'\nrefresh_expires = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"remote = 'r'\n[token]\nuser_id = true\ntoken = 't'\n",
       "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& bad : cases) {
    EXPECT_EQ(identity_error(bad.text), bad.message) << bad.text;
  }
  // A parsed document is a table at the top, so other kinds of value have to be built by hand.
  auto not_a_table = decode_remote_identity(TomlValue{std::int64_t{3}});
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().message, "invalid type: integer `3`, expected struct RemoteIdentity");
  auto short_array = decode_remote_identity(TomlValue{TomlArray{TomlValue{std::string("r")}}});
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct RemoteIdentity with 2 elements");
}

}  // namespace
}  // namespace vossel::config
