// A sync restricted to a dependency set writes only the root files and what
// their dependency blobs name; the working copy's other files keep what
// they had.

#include <gtest/gtest.h>

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/layer/dependency_blob.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::sync::test {
namespace {

class DependencySync : public SyncFixture {
 protected:
  // Revision 2 of a.txt .. d.txt on kMain after `parent`, where a.txt
  // depends on b.txt (tag "tex") and b.txt on c.txt (tag "mesh").
  Hash32 commit_with_dependencies(const Tree& tree, const Hash32& parent) {
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(tree);
      EXPECT_TRUE(built) << built.error().display();
      state::State& st = **built;
      auto node_of = [&](const char* path) -> asio::awaitable<state::NodeId> {
        auto found = co_await state::find_node_by_path(st, *repo->access, path, {});
        EXPECT_TRUE(found) << path;
        co_return found ? found->node : state::NodeId{};
      };
      const state::NodeId a = co_await node_of("a.txt");
      const state::NodeId b = co_await node_of("b.txt");
      const state::NodeId c = co_await node_of("c.txt");
      for (const auto& [file, on, tag] : {std::tuple{a, b, std::string("tex")}, std::tuple{b, c, std::string("mesh")}}) {
        base::ByteWriter w;
        w.u32(layer::kDependencyBlobMagic);
        w.u32(1);
        w.u32(1);
        w.u32(0);
        w.u32(on);
        w.u16(1);
        w.u16(0);
        w.u16(static_cast<std::uint16_t>(tag.size()));
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
        if (tag.size() % 2) w.u8(0);
        std::vector<std::uint8_t> metadata;
        EXPECT_TRUE(store_handles::append_metadata_entry(metadata, layer::kDependenciesKey, w.take(),
                                                         store_handles::MetadataValueType::Bytes));
        auto hash = co_await state::store_state_record(*repo->access, metadata);
        EXPECT_TRUE(hash);
        auto block = co_await state::get_file_metadata_block(st, *repo->access, 0);
        EXPECT_TRUE(block);
        if (!hash || !block) co_return Hash32{};
        {
          std::unique_lock lock((*block)->lock);
          state::NodeFileMetadata record;
          record.metadata = *hash;
          (*block)->image.set_record(file, record);
          (*block)->dirty = true;
        }
        state::queue_dirty_file_metadata_block(st, *block, 0);
      }
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", kMain, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      const std::uint64_t number =
          (co_await state::open_state_header(*repo->access, parent)).value()->header().revision_number + 1;
      st.update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(Hash32{});
      });
      auto stored = co_await state::store_state(st, *repo->access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    }());
  }

  std::string text(const char* path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DependencySync, OnlyTheFilesTheDependenciesNameAreWritten) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}});
  const Tree two = files({{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
  struct Case {
    const char* name;
    bool recursive;
    std::vector<std::string> tags;
    std::vector<std::string> written;  // the files that show revision 2
  };
  const Case cases[] = {
      {"direct", false, {}, {"a.txt", "b.txt"}},
      {"recursive", true, {}, {"a.txt", "b.txt", "c.txt"}},
      {"recursive, tag tex only", true, {"tex"}, {"a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    check_out(one, first);
    SyncRequest request = {};
    request.revision = hex_of(second);
    request.root_files = {"a.txt"};
    request.dependency_recursive = c.recursive;
    request.dependency_tags = c.tags;
    auto synced = sync(request);
    ASSERT_TRUE(synced) << c.name << ": " << synced.error().display();
    for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      const bool written = std::find(c.written.begin(), c.written.end(), file) != c.written.end();
      EXPECT_EQ(text(file), std::string(1, file[0]) + (written ? "2" : "1")) << c.name << ": " << file;
    }
  }
}

TEST_F(DependencySync, ARootTheTargetLacksFailsBeforeAnythingIsWritten) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}});
  const Hash32 first = commit(one);
  const Hash32 second = commit(files({{"a.txt", "a2"}, {"b.txt", "b2"}}), first);
  check_out(one, first);
  SyncRequest request = {};
  request.revision = hex_of(second);
  request.root_files = {"missing.txt"};
  auto synced = sync(request);
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().debug().find("Failed to resolve dependency set"), std::string::npos)
      << synced.error().debug();
  EXPECT_EQ(text("a.txt"), "a1");
  EXPECT_EQ(anchor().revision, first);
}

}  // namespace
}  // namespace vossel::sync::test
