/*
 * Builds a repository instance in a temporary directory and drives it through staging, committing
 * and public calls. Tests write files with `put`, make them a revision with `commit_all`, or set
 * up a linked repository with `commit_link_to_file`. They then run a call in the instance's
 * context and pass its record to `finish`, which copies out what the test needs and frees the
 * record. The events in the outcome come from that same call context, from which `payloads` picks
 * those of one kind.
 */
#pragma once
// A committed repository instance for the file-info and file-history tests:
// files written into the working copy, staged and committed with the real
// steps; the public calls run inside the instance's engine call context and
// hand back their record and the events they sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_commit.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::file_ops::test {

namespace fs = std::filesystem;

// Fixed ids, so each test works with the same repository and instance; every test still has its
// own directory.
inline const repository::InstanceIds kInstanceIds{repository::RepositoryId{0x46, 0x49, 0x32},
                                                  repository::InstanceId{0x49, 0x4E, 0x46}};

// Holds copies of everything, so it stays valid after the record it was taken from has been freed.
struct CallOutcome {
  std::int32_t code = 0;
  std::string message;
  std::vector<storage::EngineEvent> events;
  // "<file>:<message>" of each trace location, oldest first.
  std::vector<std::string> frames;
};

class CommittedInstance : public ::testing::Test {
 protected:
  // Declared before `instance`, so the directory exists when the instance is built in it and is
  // removed after the instance is gone.
  vossel::testing::TempDir dir;
  sync::test::LocalInstance instance{dir / "work", kInstanceIds};
  const fs::path& work() { return instance.work(); }

  void put(const std::string& path, const std::string& content) {
    fs::create_directories((work() / path).parent_path());
    vossel::testing::write_file(work() / path, content);
  }
  // Staging reports its failure as text, and an empty string means success. A failed ASSERT ends
  // this helper, not the calling test.
  void stage_all() { ASSERT_EQ(instance.stage_all(), ""); }
  // Stages everything and commits it; the new revision's id.
  state::Hash32 commit_all(const std::string& message) {
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value. After a
    // failed commit the zero hash is returned.
    EXPECT_EQ(instance.stage_all(), "");
    auto committed = instance.commit(message);
    EXPECT_TRUE(committed.has_value());
    return committed ? *committed : state::Hash32{};
  }

  // Makes current a revision whose only entry "lib" links another
  // repository's state holding the file "f" (size 7, mode 1); nothing staged.
  void commit_link_to_file() {
    const state::RepositoryId linked_id{0x4C, 0x4E, 0x4B};
    ASSERT_TRUE(instance.with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto linked_access = state::local_store_access(repo->record->stores.immutable, linked_id);
      auto linked = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
      state::Node file;
      file.flags = state::node_flags::File;
      file.name_hash = state::hash_node_name("f");
      file.size = 7;
      file.mode = 1;
      if (!co_await state::attach_child_node(*linked, *linked_access, state::ROOT_NODE, file, "f")) co_return false;
      // The linked state is stored first: its id is needed below both for the link's address and
      // for the link entry.
      auto pin = co_await state::store_state(*linked, *linked_access);
      if (!pin) co_return false;
      state::StateHeader header;
      header.revision_number = 2;
      auto parent = std::make_shared<state::State>(header, state::Hash32{}, false);
      state::Node link;
      link.flags = state::node_flags::Link;
      link.name_hash = state::hash_node_name("lib");
      // A link node's address is the linked state's 32-byte id followed by the 16-byte id of its
      // repository.
      std::copy(pin->begin(), pin->end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      auto link_node = co_await state::attach_child_node(*parent, *repo->access, state::ROOT_NODE, link, "lib");
      if (!link_node) co_return false;
      state::StateLink entry;
      // The link is recorded twice, as a node in the tree and as an entry that refers to that
      // node. Both must name the same repository and the same state id.
      entry.link_id = linked_id;
      entry.local_node = *link_node;
      entry.signature = *pin;
      if (!co_await state::add_state_link(*parent, *repo->access, entry)) co_return false;
      auto current = co_await state::store_state(*parent, *repo->access);
      if (!current || !co_await repository::store_current_anchor(*repo, *current)) co_return false;
      // A zero staged anchor stands for nothing staged, so the new current state is the one that
      // later calls see.
      co_return (co_await repository::store_staged_anchor(*repo, state::Hash32{})).has_value();
    }));
  }

  // Takes over the record and frees it, so a caller must not use or free it afterwards.
  CallOutcome finish(error_set::VosselCallError record) {
    CallOutcome out;
    out.code = record.code;
    if (record.message.ptr) out.message.assign(record.message.ptr, record.message.len);
    for (std::uint64_t i = 0; i < record.locations.len; ++i) {
      const auto& at = record.locations.ptr[i];
      out.frames.push_back(std::string(at.file ? at.file : "", at.file_len) + ":" +
                           std::string(at.message ? at.message : "", at.message_len));
    }
    // Has to follow the copying above, since the message and the locations point into memory the
    // record owns.
    error_set::free_error_record(record);
    out.events = instance.call().events();
    return out;
  }

  // Returns plain pointers, not copies, so keep the events alive while using them. An event of the
  // right kind without a payload of this type is left out, which can make the result shorter than
  // the number of such events.
  template <class Payload>
  static std::vector<const Payload*> payloads(const std::vector<storage::EngineEvent>& events, std::uint32_t kind) {
    std::vector<const Payload*> out;
    for (const auto& e : events)
      if (e.kind == kind)
        if (auto p = e.payload_as<Payload>()) out.push_back(p);
    return out;
  }
};

}  // namespace vossel::file_ops::test
