// Damaged bytes in the local store never read as something else: one byte of
// a revision's record or of a file's stored content is flipped, or the whole
// stored payload zeroed, in a store without a remote. Reading the record or
// the content, realizing the revision into an empty folder and synchronising
// a working copy to it each fail with the integrity error that names the
// address, and the working copy stays exactly as it was.

#include <gtest/gtest.h>

#include <fstream>

#include "local_commit.hpp"
#include "realize_test_trees.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/realize_progress.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

enum class Record {
  StateHeader,
  TreeHeader,
  NodeBlockList,
  NodeBlock,
  NameTable,
  RevisionMetadata,
  TextContent,
  NoiseContent,
  ListContent
};
enum class Damage { FlipByte, Zero };

// The form every damaged payload is stored in first (a list stays a list,
// random bytes stay plain: neither compresses).
struct Form {
  const char* name;
  storage::CompressionMode mode;
  std::uint32_t flag;  // its compression bit
};

constexpr Form kForms[] = {{"plain", storage::CompressionMode::NoCompression, 0},
                           {"lz4", storage::CompressionMode::Lz4, 0x2},
                           {"zstd", storage::CompressionMode::Zstd, 0x8}};

struct Case {
  const char* name;
  Record record;
  bool content;   // a file's content, not a state record
  bool realized;  // read when the revision is realized (the tree and the files; metadata is the sync's)
};

constexpr Case kCases[] = {
    {"state header", Record::StateHeader, false, true},
    {"tree header", Record::TreeHeader, false, true},
    {"node block list", Record::NodeBlockList, false, true},
    {"node block", Record::NodeBlock, false, true},
    {"name table", Record::NameTable, false, true},
    {"revision metadata", Record::RevisionMetadata, false, false},
    {"text content", Record::TextContent, true, true},
    {"noise content", Record::NoiseContent, true, true},
    {"list content", Record::ListContent, true, true},
};

std::string text_of(int version) {
  std::string out;
  while (out.size() < 20000) out += "line " + std::to_string(out.size()) + " of version " + std::to_string(version) + "\n";
  return out;
}

std::string noise_of(std::size_t size, int version) {
  const auto bytes = vossel::testing::noise(size, static_cast<std::uint64_t>(version) * 7919 + size);
  return std::string(bytes.begin(), bytes.end());
}

std::map<std::string, std::string> files_of(int version) {
  std::map<std::string, std::string> files{{"text.txt", text_of(version)},
                                           {"noise.bin", noise_of(4096, version)},
                                           {"big.bin", noise_of(700000, version)}};
  for (int i = 0; i < 12; ++i) files["d/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  // A sync to revision 2 also removes a file and adds one.
  if (version == 1) files["gone.txt"] = "removed in revision 2";
  else files["d/new.txt"] = "added in revision 2";
  return files;
}

void write_files(const fs::path& work, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories((work / path).parent_path());
    vossel::testing::write_file(work / path, content);
  }
}

std::string damaged_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a stored payload sits in its packfile.
struct Located {
  fs::path packfile;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

class DamagedStore : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    instance = std::make_unique<LocalInstance>(dir / "work", repository::InstanceIds{repository::RepositoryId{0x44, 0x4d},
                                                                                  repository::InstanceId{0x31}});
    ASSERT_TRUE(instance->created());
    write_files(work(), files_of(1));
    ASSERT_EQ(instance->stage_all(), "");
    ASSERT_TRUE(instance->commit("rev1"));
    write_files(work(), files_of(2));
    fs::remove(work() / "gone.txt");
    ASSERT_EQ(instance->stage_all(), "");
    auto second = instance->commit("rev2");
    ASSERT_TRUE(second) << second.error().display();
    revision = *second;
    SyncRequest request;
    request.revision = "1";
    auto back = instance->sync(request);
    ASSERT_TRUE(back) << back.error().display();
    before = disk();
    ASSERT_TRUE(damaged_file_text(work() / "text.txt") == text_of(1));
  }
  const fs::path& work() const { return instance->work(); }

  realize::test::DiskImage disk() const {
    return realize::test::disk_image(work(), false, ".vossel");
  }

  template <class T>
  T with_repo(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    return instance->with_repository<T>(std::move(body));
  }

  // The address of `record` in revision 2 (records have a zero tail).
  storage::Address address_of(Record record) {
    return with_repo<storage::Address>([&](repository::SharedRepository repo) -> asio::awaitable<storage::Address> {
      const auto& access = *repo->access;
      const auto record_address = [](const state::Hash32& hash) { return storage::Address{hash, {}}; };
      if (record == Record::StateHeader) co_return record_address(revision);
      if (record >= Record::TextContent) {
        // The node's own address: a content may be stored under several.
        const char* path = record == Record::TextContent ? "text.txt"
                           : record == Record::NoiseContent ? "noise.bin"
                                                            : "big.bin";
        auto opened = co_await state::open_state_header(access, revision);
        EXPECT_TRUE(opened);
        if (!opened) co_return storage::Address{};
        auto ref = co_await state::find_node_by_path(**opened, access, path, {});
        EXPECT_TRUE(ref);
        if (!ref) co_return storage::Address{};
        auto node = co_await state::read_state_node(**opened, access, ref->node);
        EXPECT_TRUE(node);
        storage::Address out;
        if (!node) co_return out;
        std::copy_n(node->address.begin(), 32, out.hash.begin());
        std::copy_n(node->address.begin() + 32, 16, out.tail.begin());
        co_return out;
      }
      std::array<std::uint8_t, state::kStateHeaderSize> header_bytes{};
      EXPECT_TRUE(co_await state::read_immutable_into_buffer(access, revision, header_bytes));
      const auto header = state::parse_state_header(header_bytes).value();
      if (record == Record::TreeHeader) co_return record_address(header.tree);
      if (record == Record::RevisionMetadata) co_return record_address(header.revision_metadata);
      std::array<std::uint8_t, state::kTreeHeaderSize> tree_bytes{};
      EXPECT_TRUE(co_await state::read_immutable_into_buffer(access, header.tree, tree_bytes));
      const auto tree = state::decode_tree_header(tree_bytes).value();
      if (record == Record::NodeBlockList) co_return record_address(tree.node_block_list);
      auto list = co_await state::poll_read_immutable_data(access, tree.node_block_list, std::nullopt);
      EXPECT_TRUE(list);
      const auto blocks = state::decode_block_list(*list, tree.block_count);
      EXPECT_FALSE(blocks.empty());
      if (record == Record::NodeBlock) co_return record_address(blocks.at(0));
      auto block = co_await state::poll_read_immutable_data(access, blocks.at(0), std::nullopt);
      EXPECT_TRUE(block);
      state::Hash32 names{};
      std::copy_n(block->begin() + state::kBlockNameTableOffset, names.size(), names.begin());
      co_return record_address(names);
    });
  }

  // Stores the payload at `address` again in `mode`, replacing the stored one.
  void store_in_form(const storage::Address& address, storage::CompressionMode mode) {
    ASSERT_TRUE(with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto store = repo->record->stores.immutable;
      auto got = co_await store->get_fragment(repo->id(), address);
      if (!got) co_return false;
      if ((got->header.flags & storage::kFragmentFlagFragmented) != 0) co_return true;
      std::vector<std::byte> content(reinterpret_cast<const std::byte*>(got->payload.data()),
                                     reinterpret_cast<const std::byte*>(got->payload.data()) + got->payload.size());
      if (storage::is_compressed(got->header)) {
        auto plain = storage::decompress_fragment(got->header, content);
        if (!plain) co_return false;
        content = std::move(plain->payload);
      }
      const auto size = static_cast<std::uint32_t>(content.size());
      storage::FragmentBytes stored{storage::Fragment{0, size, size}, content};
      if (mode != storage::CompressionMode::NoCompression) {
        if (auto compressed = storage::compress_fragment(stored.header, content, mode)) stored = std::move(*compressed);
      }
      std::vector<std::uint8_t> payload(stored.payload.size());
      std::memcpy(payload.data(), stored.payload.data(), payload.size());
      auto put = co_await store->put_fragment(repo->id(), address, stored.header, std::move(payload), true);
      EXPECT_TRUE(put) << put.error().display();
      co_return put && (co_await store->flush_store(1, 0)).has_value();
    }));
  }

  Located locate(const storage::Address& address) {
    return with_repo<Located>([&](repository::SharedRepository repo) -> asio::awaitable<Located> {
      auto store = std::dynamic_pointer_cast<store::LocalImmutableStore>(repo->record->stores.immutable);
      EXPECT_TRUE(store && store->directory());
      const state::Hash32& hash = address.hash;
      std::vector<storage::Address> addresses{address};
      auto resolved = co_await store->resolve_addresses(repo->id(), std::move(addresses));
      EXPECT_TRUE(resolved && resolved->size() == 1 && resolved->front().payload_present);
      if (resolved && !resolved->empty() && address.tail != storage::Id16{}) {
        EXPECT_EQ(resolved->front().level, storage::MatchLevel::MatchFull);
      }
      Located out;
      if (!store || !resolved || resolved->empty()) co_return out;
      const auto& data = resolved->front().data;
      const char* digits = "0123456789abcdef";
      const std::string group{digits[hash[0] >> 4], digits[hash[0] & 15]};
      out.packfile = *store->directory() / "index" / group / "pack" / std::to_string(data.pack_file);
      out.offset = data.pack_offset;
      out.size = data.size_payload;
      out.flags = data.flags;
      co_return out;
    });
  }

  static std::string read_range(const Located& at) {
    std::ifstream in(at.packfile, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at.offset));
    std::string bytes(at.size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static void write_range(const Located& at, const std::string& bytes) {
    std::fstream out(at.packfile, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at.offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  // The record or content read on its own: through the state reader or,
  // for a file's content, into memory and into a file.
  std::vector<std::string> read_failures(const storage::Address& address, bool content) {
    return with_repo<std::vector<std::string>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> failures;
          const auto& access = *repo->access;
          if (!content) {
            auto read = co_await state::poll_read_immutable_data(access, address.hash, std::nullopt);
            failures.push_back(read ? std::string() : read.error().display());
            co_return failures;
          }
          auto memory = co_await defrag::read_whole_content(access.read_context(), address);
          failures.push_back(memory ? std::string() : memory.error().display());
          auto root = co_await read::load_fragment(access.read_context(), address);
          if (!root) {
            failures.push_back(root.error().display());
            co_return failures;
          }
          defrag::FileReadRequest request;
          request.address = address;
          request.header = root->header;
          request.payload = std::make_shared<const io::Bytes>(std::move(root->payload));
          request.context = access.read_context();
          request.destination = dir / "read.out";
          auto file = co_await defrag::read_content_to_file(std::move(request));
          failures.push_back(file ? std::string() : file.error().display());
          co_return failures;
        });
  }

  // Revision 2 realized into a new empty folder.
  std::string realize_failure() {
    const fs::path empty = dir / "empty";
    fs::remove_all(empty);
    fs::create_directories(empty);
    return with_repo<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
      auto target = co_await state::open_state_header(*repo->access, revision);
      if (!target) co_return target.error().display();
      diff::StateDiffRequest request;
      request.from = {repo->access, std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false)};
      request.to = {repo->access, *target};
      auto stream = co_await diff::start_state_diff(std::move(request));
      auto changes = co_await state::collect_state_diff_stream(stream);
      if (!changes) co_return changes.error().display();
      state::sort_change_records(*changes);
      realize::ChangesRealization realization;
      realization.operation = working_copy::FilesystemOperation::native(empty.string());
      realization.store.store = repo->record->stores.immutable;
      realization.store.partition = repo->id();
      realization.store.settings.use_peer = false;
      realization.progress = std::make_shared<state::RealizeProgress>();
      auto realized = co_await realize::realize_changes_to_disk(
          realization, std::make_shared<const state::ChangeList>(std::move(*changes)));
      (void)co_await working_copy::finish_filesystem_operation(realization.operation);
      co_return realized ? std::string() : realized.error().display();
    });
  }

  std::string sync_failure() {
    SyncRequest request;
    request.revision = "2";
    auto synced = instance->sync(request);
    return synced ? std::string() : synced.error().display();
  }

  state::Hash32 current_revision() {
    return with_repo<state::Hash32>([](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
      auto anchor = co_await repository::load_current_anchor_record(*repo);
      co_return anchor ? anchor->revision : state::Hash32{};
    });
  }

  vossel::testing::TempDir dir;
  std::unique_ptr<LocalInstance> instance;
  state::Hash32 revision{};
  realize::test::DiskImage before;
};

bool names_damage(const std::string& failure, const state::Hash32& hash) {
  return failure.find("is damaged") != std::string::npos &&
         failure.find(error_set::to_lower_hex(hash.data(), hash.size())) != std::string::npos &&
         failure.find("verify_store") != std::string::npos;
}

// `revision` is the revision's own record, which the failure names by number.
bool names_the_record_or_a_packfile_neighbour(const std::string& failure, const state::Hash32& hash,
                                              const state::Hash32& revision) {
  const std::string hex = error_set::to_lower_hex(hash.data(), hash.size());
  if (failure.find(hex) != std::string::npos) return true;
  if (revision[0] == hash[0] && failure.find("revision not found") != std::string::npos) return true;
  static const std::string kMissing = "Address not found: ";
  const auto at = failure.find(kMissing);
  if (at == std::string::npos || failure.size() < at + kMissing.size() + hex.size()) return false;
  const std::string named = failure.substr(at + kMissing.size(), hex.size());
  return named.find_first_not_of("0123456789abcdef") == std::string::npos && named.compare(0, 2, hex, 0, 2) == 0;
}

TEST_P(DamagedStore, EveryReadOfDamagedBytesFailsAndTheWorkingCopyStays) {
  const Form& form = GetParam();
  for (const Case& c : kCases) {
    const storage::Address address = address_of(c.record);
    const state::Hash32& hash = address.hash;
    ASSERT_NE(hash, state::Hash32{}) << c.name;
    store_in_form(address, form.mode);
    const Located at = locate(address);
    ASSERT_FALSE(at.packfile.empty()) << c.name;
    if (c.record == Record::ListContent) {
      EXPECT_EQ(at.flags & 0xFF, 1u) << "the large file's root is a list";
    } else if (c.record == Record::NoiseContent || c.record == Record::NodeBlockList) {
      EXPECT_EQ(at.flags & 0xFF, 0u) << c.name << " does not compress";
    } else if (c.record == Record::RevisionMetadata) {
      // A small record compresses in some forms only.
      EXPECT_TRUE((at.flags & 0xFF) == 0 || (at.flags & 0xFF) == form.flag) << at.flags;
    } else {
      EXPECT_EQ(at.flags & 0xFF, form.flag) << c.name << " is stored in the form under test";
    }
    const std::string original = read_range(at);
    for (Damage damage : {Damage::FlipByte, Damage::Zero}) {
      SCOPED_TRACE(std::string(form.name) + ", " + c.name + (damage == Damage::Zero ? ", zeroed" : ", one byte"));
      std::string damaged = original;
      if (damage == Damage::Zero) {
        damaged.assign(damaged.size(), '\0');
      } else {
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
      }
      write_range(at, damaged);

      for (const std::string& failure : read_failures(address, c.content))
        EXPECT_TRUE(names_damage(failure, hash)) << "read: " << failure;
      if (c.realized) {
        const std::string realized = realize_failure();
        EXPECT_TRUE(names_damage(realized, hash)) << "realize: " << realized;
      }
      const std::string synced = sync_failure();
      EXPECT_TRUE(names_damage(synced, hash)) << "sync: " << synced;
      // Damage stops the sync before the working copy changes: also damaged
      // content of a file the sync comes to after others (text.txt sorts
      // after the other changed files), and no deletion has run.
      EXPECT_EQ(disk(), before) << "the working copy is unchanged";
      EXPECT_NE(current_revision(), revision);

      write_range(at, original);
    }
  }
  // The store itself is whole again: the sync goes through.
  EXPECT_EQ(sync_failure(), "");
  EXPECT_TRUE(damaged_file_text(work() / "text.txt") == text_of(2));
  EXPECT_FALSE(fs::exists(work() / "gone.txt"));
  EXPECT_TRUE(fs::exists(work() / "d/new.txt"));
}

// A packfile cut short inside a payload (a full disk, a copy broken off)
// holds fewer bytes than its index promises. The store clears such locations
// as a crash would have left them, so the record is gone rather than damaged:
// every read, the realization and the sync fail, the revision stays, and no
// part of the cut payload reaches the working copy (a missing content stops
// the sync only where it is met, so other files may have moved on).
TEST_P(DamagedStore, PackfileCutShortInsideAPayloadFailsEveryRead) {
  const Form& form = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(form.name) + ", " + c.name);
    const storage::Address address = address_of(c.record);
    ASSERT_NE(address.hash, state::Hash32{});
    store_in_form(address, form.mode);
    const Located at = locate(address);
    ASSERT_FALSE(at.packfile.empty());
    fs::resize_file(at.packfile, at.offset + at.size / 2);

    for (const std::string& failure : read_failures(address, c.content)) EXPECT_NE(failure, "") << "read";
    if (c.realized) {
      EXPECT_NE(realize_failure(), "") << "realize";
    }
    const std::string synced = sync_failure();
    EXPECT_NE(synced, "") << "sync";
    // The revision's own record is named by its number, every other by its
    // hash. The cut also takes whatever was stored after it in the same
    // packfile (one per leading hash byte), and the sync's reads run side by
    // side, so the missing record it names may be such a neighbour.
    if (c.record != Record::StateHeader) {
      EXPECT_TRUE(names_the_record_or_a_packfile_neighbour(synced, address.hash, revision)) << synced;
    }
    EXPECT_NE(current_revision(), revision);
    if (!c.content) {
      EXPECT_EQ(disk(), before) << "the working copy is unchanged";
    } else {
      const char* path = c.record == Record::TextContent ? "text.txt"
                         : c.record == Record::NoiseContent ? "noise.bin"
                                                            : "big.bin";
      EXPECT_EQ(disk().at(path), before.at(path)) << path << " keeps its bytes";
    }

    // The cleared locations stay cleared: the next case starts afresh.
    instance.reset();
    fs::remove_all(dir / "work");
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedStore, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::sync::test
