/*
 * Checks how the five configuration records are read from TOML text and written back, all in
 * memory. Good input goes through reread, which reads, writes and reads again, so the expected
 * strings fix the writer's exact form: named values in a fixed order, then unknown ones in key
 * order, then the nested tables, with a blank line between them. Bad input goes through
 * read_error, which returns the message alone. Where a test needs single fields or the writer's
 * own error, it calls from_toml and to_toml directly.
 */
#include "vossel/config/config_record.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vossel::config {
namespace {

// A failure comes back as text, so the caller's comparison shows the message. The function returns
// a value, which rules out the ASSERT macros; hence the plain checks and early returns.
template <class Record>
std::string reread(std::string_view text) {
  auto record = Record::from_toml(text);
  if (!record) return "read failed: " + record.error().message;
  auto written = record->to_toml();
  if (!written) return "write failed: " + written.error().message;
  // What was written reads back as the same record.
  auto again = Record::from_toml(*written);
  EXPECT_TRUE(again.has_value()) << *written;
  // EXPECT_TRUE does not stop the function, so the second result is tested again before it is
  // used.
  if (again) {
    EXPECT_EQ(*again, *record) << *written;
  }
  return *written;
}

// The fixed text for a success matches no expected message, so a case that wrongly reads well
// fails. The signature fits BadCase::read, which lets one table hold readers of different records.
template <class Record>
std::string read_error(std::string_view text) {
  auto record = Record::from_toml(text);
  if (record) return "(read succeeded)";
  EXPECT_EQ(record.error().kind, ConfigTomlError::Kind::Parse);
  return record.error().message;
}

// hex_run("0f", 16) gives 32 digits, the text of 16 bytes.
std::string hex_run(std::string_view pair, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += pair;
  return out;
}

// Texts in the writer's own form: each reads and writes back byte for byte.
TEST(ConfigRecordTest, EveryRecordRoundTripsItsCanonicalText) {
  // The max_size value is 2^64 - 1, which does not fit a signed 64-bit integer. Both true and
  // false appear among the flags, so a written false is not mistaken for an absent key.
  const std::string repository =
      "remote_url = \"https://example.test/repo\"\n"
      "identity = \"ada\"\n"
      "\n[shared_store_to_use]\n"
      "use_shared_store = true\n"
      "shared_store_path = \"/stores/main\"\n"
      "\n[store]\n"
      "max_capacity = 100\n"
      "eviction_delay = 5\n"
      "max_size = 18446744073709551615\n"
      "compaction_delay = 0\n"
      "verify_write = true\n"
      "cache_payloads = false\n"
      "\n[file]\n"
      "direct_write = true\n"
      "flush_write = false\n"
      "\n[vfs]\n"
      "vfs_type = \"Swfs\"\n"
      "base_time = 42\n"
      "\n[sync]\n"
      "prefetch_tree = true\n";
  EXPECT_EQ(reread<RepositoryConfig>(repository), repository);

  const std::string shared =
      "remote_url = \"https://example.test/repo\"\n"
      "\n[store_config]\n"
      "verify_write = true\n";
  EXPECT_EQ(reread<SharedStoreConfig>(shared), shared);

  // The second layer has no metadata and the line is left out on writing, while its empty
  // source_path is a set string and stays.
  const std::string layers = "\n[[layers]]\n"
                             "target_path = \"lib/a\"\n"
                             "source_path = \"src\"\n"
                             "repository = \"" + hex_run("0f", 16) + "\"\n"
                             "metadata = \"m\"\n"
                             "current = \"" + hex_run("a1", 32) + "\"\n"
                             "staged = \"" + hex_run("00", 32) + "\"\n"
                             "\n[[layers]]\n"
                             "target_path = \"lib/b\"\n"
                             "source_path = \"\"\n"
                             "repository = \"" + hex_run("ff", 16) + "\"\n"
                             "current = \"" + hex_run("10", 32) + "\"\n"
                             "staged = \"" + hex_run("ee", 32) + "\"\n";
  // The writer puts a blank line between tables but not at the top of the text, so the leading
  // newline is cut from the expected form.
  EXPECT_EQ(reread<LayerConfig>(layers), layers.substr(1));

  // The default_shared_stores header is written although only subtables follow, and the key
  // example.test/a needs quotes because dots and slashes are not allowed in a bare key.
  const std::string global =
      "use_shared_store_automatically = true\n"
      "\n[default_shared_stores]\n"
      "\n[default_shared_stores.\"example.test/a\"]\n"
      "path_to_store = \"/s/a\"\n"
      "\n[service]\n"
      "executable = \"/usr/bin/vs\"\n"
      "use_automatically = false\n"
      "idle_connection_timeout = 30\n"
      "\n[auth]\n"
      "store = \"fallback\"\n"
      "path = \"/tokens\"\n";
  EXPECT_EQ(reread<GlobalConfig>(global), global);

  const std::string registry =
      "[[entries]]\n"
      "remote_url = \"https://example.test/a\"\n"
      "path = \"/s/a\"\n"
      "\n[[entries]]\n"
      "remote_url = \"https://example.test/b\"\n"
      "path = \"/s/b\"\n";
  EXPECT_EQ(reread<SharedStoreRegistry>(registry), registry);
}

TEST(ConfigRecordTest, FieldsReadIntoTheRecord) {
  // Literal strings in single quotes are read like the double-quoted ones the writer uses, and the
  // tables may come in a different order from the written one.
  auto repository = RepositoryConfig::from_toml(
      "identity = 'ada'\n[vfs]\nvfs_type = 'Fuse'\n[store]\nmax_size = 0\n");
  ASSERT_TRUE(repository) << repository.error().message;
  EXPECT_EQ(repository->identity, "ada");
  ASSERT_TRUE(repository->vfs);
  EXPECT_EQ(repository->vfs->vfs_type, VfsType::Fuse);
  // An absent number stays unset, whereas the 0 given for max_size below is a value of its own.
  EXPECT_FALSE(repository->vfs->base_time);
  ASSERT_TRUE(repository->store);
  EXPECT_EQ(repository->store->max_size, 0u);
  EXPECT_FALSE(repository->store->max_capacity);

  auto layers = LayerConfig::from_toml("[[layers]]\ntarget_path = 't'\nsource_path = 's'\n"
                                       "repository = '" + hex_run("0A", 16) + "'\n"
                                       "current = '" + hex_run("Bc", 32) + "'\n"
                                       "staged = '" + hex_run("09", 32) + "'\n");
  ASSERT_TRUE(layers) << layers.error().message;
  ASSERT_EQ(layers->layers.size(), 1u);
  // Index 15 is the last of the 16 bytes: the pair 0A becomes 0x0A there, and Bc becomes 0xBC in
  // current.
  EXPECT_EQ(layers->layers[0].repository[15], 0x0A);
  EXPECT_EQ(layers->layers[0].current[0], 0xBC);
  // Upper-case digits are read, and written back lower-case.
  EXPECT_NE(layers->to_toml()->find("current = \"" + hex_run("bc", 32) + "\""), std::string::npos);
}

TEST(ConfigRecordTest, AbsentKeysTakeTheDefaults) {
  auto repository = RepositoryConfig::from_toml("");
  ASSERT_TRUE(repository);
  EXPECT_EQ(*repository, RepositoryConfig{});
  EXPECT_EQ(*repository->to_toml(), "");

  auto shared = SharedStoreConfig::from_toml("");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, SharedStoreConfig{});
  EXPECT_EQ(*shared->to_toml(), "");

  // The global configuration's nested records are always there, and always written.
  auto global = GlobalConfig::from_toml("");
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, GlobalConfig{});
  EXPECT_EQ(*global->to_toml(), "[default_shared_stores]\n\n[service]\n\n[auth]\n");

  // Empty lists are valid and written as empty arrays.
  EXPECT_EQ(reread<LayerConfig>("layers = []"), "layers = []\n");
  EXPECT_EQ(reread<SharedStoreRegistry>("entries = []"), "entries = []\n");
  // An empty list still has to be written, because LayerConfig refuses a text without the layers
  // key, as the case named "no layers" shows.
  EXPECT_EQ(*LayerConfig{}.to_toml(), "layers = []\n");
}

TEST(ConfigRecordTest, OnlyPresentNestedRecordsAreWritten) {
  RepositoryConfig config;
  config.store = StoreConfig{};
  config.store->verify_write = true;
  EXPECT_EQ(*config.to_toml(), "[store]\nverify_write = true\n");
  config.store = StoreConfig{};
  // A record that is present but empty leaves its bare header, so presence itself survives a
  // rewrite.
  EXPECT_EQ(*config.to_toml(), "[store]\n");
  config.store.reset();
  EXPECT_EQ(*config.to_toml(), "");
}

// A limit left out must stay out through a read and a write: a repository
// that sets only some limits means "no limit" for the others, which a
// default filled in on the way would turn into a limit.
TEST(ConfigRecordTest, StoreSettingsKeepWhatIsUnsetUnset) {
  // An unset optional here expects the field to be unset, which differs from 0: the case with
  // max_size = 0 expects the value 0.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> max_capacity, eviction_delay, max_size, compaction_delay;
  };
  const Case cases[] = {
      {"[store]\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[store]\nmax_size = 4096\n", std::nullopt, std::nullopt, 4096, std::nullopt},
      {"[store]\nmax_capacity = 2000000\ncompaction_delay = 30\n", 2'000'000, std::nullopt, std::nullopt, 30},
      {"[store]\neviction_delay = 50\nmax_size = 0\n", std::nullopt, 50, 0, std::nullopt},
      {"[store]\nmax_capacity = 1\neviction_delay = 2\nmax_size = 3\ncompaction_delay = 4\n", 1, 2, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reread<RepositoryConfig>(c.text), c.text);
    auto config = RepositoryConfig::from_toml(c.text);
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(config->store.has_value());
    EXPECT_EQ(config->store->max_capacity, c.max_capacity);
    EXPECT_EQ(config->store->eviction_delay, c.eviction_delay);
    EXPECT_EQ(config->store->max_size, c.max_size);
    EXPECT_EQ(config->store->compaction_delay, c.compaction_delay);
    EXPECT_FALSE(config->store->verify_write.has_value());
    EXPECT_FALSE(config->store->cache_payloads.has_value());
  }
  // A key of a later version beside the limits survives a rewrite.
  EXPECT_EQ(reread<RepositoryConfig>("[store]\nmax_size = 7\nprune_after = 3\n"), "[store]\nmax_size = 7\nprune_after = 3\n");
}

TEST(ConfigRecordTest, AliasesAreReadAndWrittenUnderThePrimaryNames) {
  // Both levels have aliases: the table global_store_to_use and the two keys inside it each turn
  // into their shared counterpart.
  EXPECT_EQ(reread<RepositoryConfig>("[global_store_to_use]\nuse_global_store = true\n"
                                     "global_store_path = '/stores/x'\n"),
            "[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"/stores/x\"\n");
  EXPECT_EQ(reread<GlobalConfig>("use_global_store_automatically = false\n"
                                 "[default_global_stores.r]\npath_to_store = '/p'\n"),
            "use_shared_store_automatically = false\n\n[default_shared_stores]\n\n"
            "[default_shared_stores.r]\npath_to_store = \"/p\"\n\n[service]\n\n[auth]\n");
}

TEST(ConfigRecordTest, UnknownKeysSurviveARewriteInEveryRecord) {
  // Keys this version does not name: kept with their values, written after
  // the named ones in key order, whatever their type.
  EXPECT_EQ(reread<RepositoryConfig>("zz = 1\nidentity = 'a'\nalpha = [1, 'two', { x = 1.5 }]\n"
                                     "[store]\nfuture = true\n[vfs]\nvfs_type = 'None'\nmode = 'x'\n"
                                     "[plugin.deep]\nwhen = 1979-05-27T07:32:00Z\n"),
            "identity = \"a\"\nalpha = [1, \"two\", { x = 1.5 }]\nzz = 1\n"
            "\n[store]\nfuture = true\n"
            "\n[vfs]\nvfs_type = \"None\"\nmode = \"x\"\n"
            "\n[plugin]\n\n[plugin.deep]\nwhen = 1979-05-27T07:32:00Z\n");
  EXPECT_EQ(reread<SharedStoreConfig>("kind = 'team'\n[store_config]\nextra = 2\n"),
            "kind = \"team\"\n\n[store_config]\nextra = 2\n");
  // A key of the file goes before the first layer, since anything after a [[layers]] header would
  // belong to that layer; weight is such a key and stays with its layer.
  EXPECT_EQ(reread<LayerConfig>("note = 'n'\n[[layers]]\ntarget_path = 't'\nsource_path = 's'\n"
                                "repository = '" + hex_run("00", 16) + "'\ncurrent = '" +
                                hex_run("00", 32) + "'\nstaged = '" + hex_run("00", 32) +
                                "'\nweight = 3\n"),
            "note = \"n\"\n\n[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"" +
                hex_run("00", 16) + "\"\ncurrent = \"" + hex_run("00", 32) + "\"\nstaged = \"" +
                hex_run("00", 32) + "\"\nweight = 3\n");
  // The input order of the tables is not kept: default_shared_stores comes first and the unknown
  // table more goes last. The float 1.0 keeps its fraction and does not turn into the integer 1.
  EXPECT_EQ(reread<GlobalConfig>("top = 'x'\n[service]\nport = 9\n[auth]\nstore = 'secure'\n"
                                 "ttl = 1.0\n[default_shared_stores.r]\npath_to_store = '/p'\n"
                                 "tag = 'y'\n[more]\nlist = [[1], []]\n"),
            "top = \"x\"\n\n[default_shared_stores]\n\n[default_shared_stores.r]\n"
            "path_to_store = \"/p\"\ntag = \"y\"\n\n[service]\nport = 9\n\n[auth]\n"
            "store = \"secure\"\nttl = 1.0\n\n[more]\nlist = [[1], []]\n");
  // Unknown values may be dates or whole arrays of tables; extra_list follows the named entries,
  // as a table has to stand after the plain keys.
  EXPECT_EQ(reread<SharedStoreRegistry>("version = 2\n[[entries]]\nremote_url = 'u'\npath = 'p'\n"
                                        "added = 1979-05-27\n[[extra_list]]\nk = 1\n"),
            "version = 2\n\n[[entries]]\nremote_url = \"u\"\npath = \"p\"\nadded = 1979-05-27\n"
            "\n[[extra_list]]\nk = 1\n");
}

TEST(ConfigRecordTest, RecordFormsOfTheReaderAreAccepted) {
  // The positional form of fixed records, and the one-key table form of enumerations.
  auto config = RepositoryConfig::from_toml(
      "store = [1, 2, 3, 4, true, false]\nfile = [true, false]\nvfs = ['Fuse', 7]\n"
      "shared_store_to_use = [false, '/s']\n");
  ASSERT_TRUE(config) << config.error().message;
  // List items are matched to fields by position: the fourth is compaction_delay, the sixth
  // cache_payloads. The order is the one in which the writer puts the keys.
  EXPECT_EQ(config->store->compaction_delay, 4u);
  EXPECT_EQ(config->store->cache_payloads, false);
  EXPECT_EQ(config->file->flush_write, false);
  EXPECT_EQ(config->vfs->base_time, 7u);
  EXPECT_EQ(config->shared_store_to_use->shared_store_path, "/s");

  // The only key of the inner table names the variant, and its empty table carries nothing.
  auto table_form = RepositoryConfig::from_toml("vfs = { vfs_type = { Fuse = {} } }\n");
  ASSERT_TRUE(table_form) << table_form.error().message;
  EXPECT_EQ(table_form->vfs->vfs_type, VfsType::Fuse);
  auto auth = GlobalConfig::from_toml("[auth]\nstore = { fallback = {} }\n");
  ASSERT_TRUE(auth) << auth.error().message;
  EXPECT_EQ(auth->auth.store, AuthStoreKind::Fallback);
}

TEST(ConfigRecordTest, DefaultStoresAreWrittenInKeyOrder) {
  GlobalConfig config;
  // Inserted against the order, zeta before alpha, so that writing in insertion order would fail
  // the check.
  config.default_shared_stores["zeta.test/r"] = {"/z", {}};
  config.default_shared_stores["alpha.test/r"] = {"/a", {}};
  std::string text = *config.to_toml();
  EXPECT_LT(text.find("alpha.test"), text.find("zeta.test"));
  auto read = GlobalConfig::from_toml("[default_shared_stores.b]\npath_to_store = '/b'\n"
                                      "[default_shared_stores.a]\npath_to_store = '/a'\n");
  ASSERT_TRUE(read);
  std::string written = *read->to_toml();
  EXPECT_LT(written.find("default_shared_stores.a]"), written.find("default_shared_stores.b]"));
}

struct BadCase {
  const char* name;
  std::string (*read)(std::string_view);
  std::string text;
  std::string message;
};

TEST(ConfigRecordTest, BadFilesGiveTheReadersMessage) {
  // 31 pairs and one digit make 63 digits: the odd count is reported before the wrong length. The
  // 62 digits used in another case are even, so there the length is what gets reported.
  const std::string digits63 = hex_run("ab", 31) + "a";
  // A valid start of one layer that still lacks current and staged; the cases add them with one
  // fault each.
  const std::string layer_head = "[[layers]]\ntarget_path = 't'\nsource_path = 's'\nrepository = '" +
                                 hex_run("00", 16) + "'\n";
  const std::string staged = "staged = '" + hex_run("00", 32) + "'\n";
  const BadCase cases[] = {
      {"negative u64", read_error<RepositoryConfig>, "[store]\nmax_size = -1\n",
       "invalid value: integer `-1`, expected u64 in `store.max_size`"},
      {"string for u64", read_error<RepositoryConfig>, "[store]\nmax_size = 'big'\n",
       "invalid type: string \"big\", expected u64 in `store.max_size`"},
      {"float for u64", read_error<RepositoryConfig>, "[store]\nmax_size = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 in `store.max_size`"},
      {"u64 too large", read_error<RepositoryConfig>, "[store]\nmax_size = 18446744073709551616\n",
       "Error while parsing decimal integer: '18446744073709551616' is not representable in 64 "
       "bits at line 2, column 32"},
      {"integer for bool", read_error<RepositoryConfig>, "[store]\nverify_write = 1\n",
       "invalid type: integer `1`, expected a boolean in `store.verify_write`"},
      {"integer for string", read_error<RepositoryConfig>, "remote_url = 5\n",
       "invalid type: integer `5`, expected a string in `remote_url`"},
      {"integer for record", read_error<RepositoryConfig>, "store = 5\n",
       "invalid type: integer `5`, expected struct StoreConfig in `store`"},
      {"short positional record", read_error<RepositoryConfig>, "store = [1]\n",
       "invalid length 1, expected struct StoreConfig with 6 elements in `store`"},
      {"missing vfs_type", read_error<RepositoryConfig>, "[vfs]\nbase_time = 1\n",
       "missing field `vfs_type` in `vfs`"},
      {"lower-case vfs_type", read_error<RepositoryConfig>, "[vfs]\nvfs_type = 'swfs'\n",
       "unknown variant `swfs`, expected one of `None`, `Swfs`, `Fuse` in `vfs.vfs_type`"},
      {"empty enum table", read_error<RepositoryConfig>, "vfs = { vfs_type = {} }\n",
       "wanted exactly 1 element, found 0 elements in `vfs.vfs_type`"},
      {"unknown name in enum table", read_error<RepositoryConfig>,
       "vfs = { vfs_type = { swfs = 1 } }\n",
       "unknown variant `swfs`, expected one of `None`, `Swfs`, `Fuse` in `vfs.vfs_type`"},
      {"two-key enum table", read_error<RepositoryConfig>,
       "vfs = { vfs_type = { None = {}, Fuse = {} } }\n",
       "wanted exactly 1 element, found 2 elements in `vfs.vfs_type`"},
      {"field and its alias", read_error<RepositoryConfig>,
       "[shared_store_to_use]\nuse_shared_store = true\nuse_global_store = false\n",
       "duplicate field `use_shared_store` in `shared_store_to_use`"},
      {"table and its alias", read_error<RepositoryConfig>,
       "[shared_store_to_use]\n[global_store_to_use]\n", "duplicate field `shared_store_to_use`"},
      {"not toml", read_error<RepositoryConfig>, "remote_url = \n",
       "Error while parsing key-value pair: expected value, saw '\\n' at line 1, column 14"},
      {"shared store bad nested", read_error<SharedStoreConfig>, "[store_config]\nmax_size = true\n",
       "invalid type: boolean `true`, expected u64 in `store_config.max_size`"},
      {"no layers", read_error<LayerConfig>, "other = 1\n", "missing field `layers`"},
      {"layers not a list", read_error<LayerConfig>, "layers = 1\n",
       "invalid type: integer `1`, expected a sequence in `layers`"},
      {"63 hex digits", read_error<LayerConfig>,
       layer_head + "current = '" + digits63 + "'\n" + staged,
       "Odd number of digits in `layers[0].current`"},
      {"62 hex digits", read_error<LayerConfig>,
       layer_head + "current = '" + hex_run("ab", 31) + "'\n" + staged,
       "Invalid string length in `layers[0].current`"},
      {"non-hex digit", read_error<LayerConfig>,
       layer_head + "current = 'x" + hex_run("ab", 31) + "b'\n" + staged,
       "Invalid character 'x' at position 0 in `layers[0].current`"},
      {"non-ASCII in hex", read_error<LayerConfig>,
       layer_head + "current = '\u00e9" + hex_run("ab", 31) + "'\n" + staged,
       "Invalid character '\u00e9' at position 0 in `layers[0].current`"},
      {"layer without staged", read_error<LayerConfig>,
       layer_head + "current = '" + hex_run("00", 32) + "'\n",
       "missing field `staged` in `layers[0]`"},
      {"store without path", read_error<GlobalConfig>, "[default_shared_stores.r]\nother = 1\n",
       "missing field `path_to_store` in `default_shared_stores.r`"},
      {"stores not a map", read_error<GlobalConfig>, "default_shared_stores = 1\n",
       "invalid type: integer `1`, expected a map in `default_shared_stores`"},
      {"auth store capitalised", read_error<GlobalConfig>, "[auth]\nstore = 'Secure'\n",
       "unknown variant `Secure`, expected `secure` or `fallback` in `auth.store`"},
      {"global alias twice", read_error<GlobalConfig>,
       "use_shared_store_automatically = true\nuse_global_store_automatically = false\n",
       "duplicate field `use_shared_store_automatically`"},
      {"negative timeout", read_error<GlobalConfig>, "[service]\nidle_connection_timeout = -5\n",
       "invalid value: integer `-5`, expected u64 in `service.idle_connection_timeout`"},
      {"no entries", read_error<SharedStoreRegistry>, "x = 1\n", "missing field `entries`"},
      {"entry without path", read_error<SharedStoreRegistry>, "[[entries]]\nremote_url = 'u'\n",
       "missing field `path` in `entries[0]`"},
  };
  for (const auto& bad : cases) {
    // EXPECT_EQ lets the remaining cases run, and name tells which one failed. read_error also
    // checks that the error is of the Parse kind.
    EXPECT_EQ(bad.read(bad.text), bad.message) << bad.name;
  }
}

TEST(ConfigRecordTest, IntegerEdgesAreKeptExactly) {
  EXPECT_EQ(reread<RepositoryConfig>("[store]\nmax_size = 0\n"), "[store]\nmax_size = 0\n");
  // Underscores between digits are TOML spelling only and do not come back.
  EXPECT_EQ(reread<RepositoryConfig>("[store]\nmax_size = 18_446_744_073_709_551_615\n"),
            "[store]\nmax_size = 18446744073709551615\n");
  // This is 2^63, one more than the largest signed 64-bit integer, so it shows up a reader that
  // goes through signed values.
  EXPECT_EQ(reread<RepositoryConfig>("[store]\nmax_size = 9223372036854775808\n"),
            "[store]\nmax_size = 9223372036854775808\n");
  // The positional form may span lines, a large value opening one of them.
  EXPECT_EQ(reread<RepositoryConfig>("store = [\n  18446744073709551615,\n  2, 3, 4, true, false,\n]\n"),
            "[store]\nmax_capacity = 18446744073709551615\neviction_delay = 2\nmax_size = 3\n"
            "compaction_delay = 4\nverify_write = true\ncache_payloads = false\n");
  // A key of digits on the same line stays the key it was.
  EXPECT_EQ(reread<GlobalConfig>("18446744073709551615 = 18446744073709551615\n"),
            "18446744073709551615 = 18446744073709551615\n\n[default_shared_stores]\n\n"
            "[service]\n\n[auth]\n");
}

TEST(ConfigRecordTest, TextThatIsNotUtf8CannotBeWritten) {
  RepositoryConfig config;
  // The byte 0xFF never occurs in UTF-8, so the string cannot be put into a TOML text.
  config.identity = std::string("bad \xff byte");
  auto written = config.to_toml();
  ASSERT_FALSE(written);
  // Both parts are compared: a failed write has the kind Format, where read_error expects Parse.
  EXPECT_EQ(written.error(),
            (ConfigTomlError{ConfigTomlError::Kind::Format, "string is not valid UTF-8"}));
}

TEST(ConfigRecordTest, SpecialCharactersAreQuoted) {
  // Control characters, quotes and keys that are not bare all survive.
  GlobalConfig config;
  // The key needs quoting and escaped quotes, the path escapes for a newline, a tab and the
  // control character 1.
  config.default_shared_stores["a \"quoted\" key"] = {"line\nbreak\t\x01", {}};
  config.extra_keys["odd key"] = TomlValue{std::string("\\")};
  auto text = config.to_toml();
  ASSERT_TRUE(text);
  auto read = GlobalConfig::from_toml(*text);
  ASSERT_TRUE(read) << read.error().message << "\n" << *text;
  EXPECT_EQ(*read, config);
}

TEST(ConfigRecordTest, DamagedFilesGiveAnErrorOrARecordNeverACrash) {
  // Mixes keys of all five records, so that each reader meets some of its own names and some
  // unknown ones.
  const std::string original =
      "remote_url = 'u'\n[store]\nmax_size = 18446744073709551615\n[vfs]\nvfs_type = 'Fuse'\n"
      "[[layers]]\ntarget_path = 't'\n[[entries]]\npath = 'p'\n[service]\nx = [1, {a = 2}]\n";
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced; the engine's
  // sequence is set by the standard.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text = original;
    // 1 + round % 4 gives 1, 2, 3, 4 and then 1 again, so rounds differ in how much is damaged.
    for (int flips = 1 + round % 4; flips > 0; --flips) {
      // Needs a text that is not empty, as a remainder by 0 is undefined; the refill at the end of
      // the loop body sees to that.
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() % 256); break;
        // Removes 1 to 8 bytes, fewer near the end, where erase stops at the last byte.
        case 1: text.erase(at, 1 + random() % 8); break;
        // The literal has 13 characters and its terminating null, so index 13 inserts a null byte.
        default: text.insert(at, 1, "[]{}=,'\"\n0-9_"[random() % 14]); break;
      }
      if (text.empty()) text = "x";
    }
    // A generic lambda, because the five results have different types. A success is accepted too,
    // as some damage leaves valid text; only an error without a message fails.
    auto check = [&](auto result) {
      if (!result) {
        EXPECT_FALSE(result.error().message.empty()) << text;
      }
    };
    check(RepositoryConfig::from_toml(text));
    check(SharedStoreConfig::from_toml(text));
    check(LayerConfig::from_toml(text));
    check(GlobalConfig::from_toml(text));
    check(SharedStoreRegistry::from_toml(text));
  }
}

}  // namespace
}  // namespace vossel::config
