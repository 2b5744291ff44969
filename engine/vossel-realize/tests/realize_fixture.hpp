#pragma once
// A working folder, a real local content store to write files from, and the
// staging fixture's state as stage target (top/d/{f1, f2, lib, s/{f3}}),
// with the events and progress of one realization.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "revision_test_support.hpp"
#include "staging_tree_fixture.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::realize::test {

class RealizeFixture : public stage::test::StagingTreeFixture {
 protected:
  static constexpr storage::Partition kPartition{0x51, 0x52};
  static constexpr storage::Id16 kTail{0x7a};

  void SetUp() override {
    StagingTreeFixture::SetUp();
    content_store = state::test::open_store(dir / "content");
    std::filesystem::create_directory(work());
  }

  std::filesystem::path work() const { return dir / "work"; }

  // Stores `text` as file content; its 48-byte content address.
  state::NodeAddress put(const std::string& text) {
    content::FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(text.begin(), text.end());
    request.length = text.size();
    request.options.target = std::make_shared<content::ImmutableStoreTarget>(content_store, kPartition);
    request.options.tail = kTail;
    auto result = run(content::store_fragment_tree(std::move(request)));
    EXPECT_TRUE(result) << result.error().display();
    state::NodeAddress out{};
    if (result) {
      std::memcpy(out.data(), result->address.hash.data(), 32);
      std::memcpy(out.data() + 32, result->address.tail.data(), 16);
    }
    return out;
  }

  read::ReadContext read_context() const {
    read::ReadContext r;
    r.store = content_store;
    r.partition = kPartition;
    r.settings.use_peer = false;
    r.settings.report_local_failures = true;
    return r;
  }

  // The paths of the events 179 sent so far.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::PathRealizedEvent>()) out.emplace_back(p->path.view());
    return out;
  }

  static bool executable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
  }

  std::shared_ptr<store::ImmutableStorage> content_store;
  filter::RepositoryFilter filter;
  const filter::RepositoryFilter* filter_ptr = nullptr;
  std::shared_ptr<state::RealizeProgress> progress = std::make_shared<state::RealizeProgress>();
};

}  // namespace vossel::realize::test
