#pragma once
// A working tree on disk and the state that records it, built together from
// one list of entries; a real content store, modified-time records in a real
// mutable store, and a runner that scans inside an engine call's context.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/content_hash.hpp"

namespace vossel::scan::test {

namespace fs = std::filesystem;
using state::test::kRepository;
using state::test::run_on_pool;

// A file ("content"), a folder (trailing '/') or a link mount ("@").
struct Spec {
  std::string path;
  std::string content{};
  bool executable = false;
};

inline state::NodeAddress address_of(const std::string& content, std::uint8_t identity) {
  state::NodeAddress address{};
  address[32] = identity;
  address[33] = 0x5C;
  if (content.empty()) return address;  // empty content has the zero hash
  const auto hash =
      storage::content_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  std::copy(hash.begin(), hash.end(), address.begin());
  return address;
}

// Files written an hour ago: their times are well before any probe time.
inline void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

inline void put(const fs::path& file, const std::string& content, bool executable = false) {
  fs::create_directories(file.parent_path());
  vossel::testing::write_file(file, content);
  fs::permissions(file, fs::perms::owner_exec, executable ? fs::perm_options::add : fs::perm_options::remove);
}

class ScanFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, kRepository);
  state::test::CallContext call;
  std::shared_ptr<state_data::FileProbe> probe = std::make_shared<state_data::FileProbe>();
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::uint16_t request_flags = 0;
  state::Hash32 base{};  // the stored state the working and reference states are opened from
  std::map<std::string, state::Hash32> linked;  // mount path -> linked state, of repository kLinked
  static constexpr state::RepositoryId kLinked{0x4C, 0x49, 0x4E, 0x4B};

  ScanFixture() {
    fs::create_directories(work / ".vossel");
    mutable_store::MutableStoreOptions options;  // in memory
    probe->records.store = vossel::testing::run_await(mutable_store::open_local_mutable_store(options))->store;
    probe->records.partition = state::Partition{3, 1};
    probe->records.engine_dir = work / ".vossel";
    probe->records.cache = std::make_shared<state::RecordsCache>();
    write::StoredContentSource source;
    source.store = store;
    probe->compare = state_data::stored_content_comparer(source, work);
  }

  // Builds a state from `specs` (parents before children) and stores it;
  // with `on_disk`, writes the same tree below `root`.
  state::Hash32 build(const std::vector<Spec>& specs, const fs::path& root, bool on_disk,
                      const std::map<std::string, state::NodeAddress>& links = {}) {
    auto state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
    std::uint8_t identity = 1;
    for (const auto& spec : specs) {
      const bool folder = spec.path.ends_with('/');
      std::string path = folder ? spec.path.substr(0, spec.path.size() - 1) : spec.path;
      const auto slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      state::Node record;
      record.name_hash = state::hash_node_name(name);
      if (auto link = links.find(path); link != links.end()) {
        record.flags = state::node_flags::Link;
        record.address = link->second;
      } else if (!folder) {
        record.flags = state::node_flags::File;
        record.size = spec.content.size();
        record.mode = spec.executable ? 1 : 0;
        record.address = address_of(spec.content, identity++);
      }
      auto id = run_on_pool(state::attach_child_node(*state, *access, ids.at(parent), record, name));
      EXPECT_TRUE(id) << spec.path;
      ids[path] = *id;
      if (!on_disk || links.contains(path)) continue;
      if (folder) {
        fs::create_directories(root / path);
      } else {
        put(root / path, spec.content, spec.executable);
        age(root / path);
      }
    }
    return run_on_pool(state::store_state(*state, *access)).value();
  }

  void build_tree(const std::vector<Spec>& specs, const std::map<std::string, state::NodeAddress>& links = {}) {
    base = build(specs, work, true, links);
  }

  // A state of the linked repository (written to disk below `mount`), and
  // the link node's address for it.
  state::NodeAddress link_to(const std::vector<Spec>& specs, const std::string& mount) {
    const auto address = build(specs, work / mount, true);
    state::NodeAddress out{};
    std::copy(address.begin(), address.end(), out.begin());
    std::copy(kLinked.begin(), kLinked.end(), out.begin() + 32);
    return out;
  }

  state::LinkOpener opener() {
    // The linked states were stored through this repository's access.
    return [access = access](const state::RepositoryId&,
                             const state::Hash32& address) -> asio::awaitable<StateResult<state::OpenedLink>> {
      auto opened = co_await state::open_state_header(*access, address);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      co_return state::OpenedLink{access, *opened};
    };
  }

  state::SharedState open_base() { return run_on_pool(state::open_state_header(*access, base)).value(); }

  struct Scanned {
    std::vector<std::string> report;  // sorted
    ScanReport raw;
    state::SharedState working;
  };

  // Scans the whole tree: the working state is opened from `base` unless
  // given, the reference state always is.
  // With `against_itself`, the reference side is the working state's own handle.
  StateResult<ScanReport> scan_raw(ScanMode mode, state::SharedState working,
                                   std::shared_ptr<state::SubtreeTaskBudget> budget = nullptr,
                                   std::optional<StageOptions> options = std::nullopt, bool against_itself = false) {
    WorkingTreeScan request;
    request.working_tree = work;
    request.working = ScanSide{working, access, state::ROOT_NODE};
    request.reference = ScanSide{against_itself ? working : open_base(), access, state::ROOT_NODE};
    request.mode = mode;
    request.options = stages(mode) && !options ? std::optional<StageOptions>(StageOptions{}) : options;
    request.probe = probe;
    request.filter = filter;
    request.request_flags = request_flags;
    request.open_link = opener();
    request.budget = std::move(budget);
    return call.run(scan_working_tree(std::move(request)));
  }

  Scanned scan(ScanMode mode, state::SharedState working = nullptr,
               std::shared_ptr<state::SubtreeTaskBudget> budget = nullptr, bool against_itself = false) {
    if (!working) working = open_base();
    auto out = scan_raw(mode, working, std::move(budget), std::nullopt, against_itself);
    EXPECT_TRUE(out) << out.error().display();
    Scanned scanned{{}, out ? std::move(*out) : ScanReport{}, working};
    scanned.report = summary(scanned.raw.changes);
    return scanned;
  }

  // "A path", "D path", "M path", "R from>to" per record, sorted.
  static std::vector<std::string> summary(const state::ChangeList& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
      const auto from = std::string(path::path_ref_as_str(c.from.mapping.path));
      const auto to = std::string(path::path_ref_as_str(c.to.mapping.path));
      switch (c.action) {
        case state::change_action::Add:
          out.push_back("A " + to);
          break;
        case state::change_action::Delete:
          out.push_back("D " + from);
          break;
        case state::change_action::Move:
          out.push_back("R " + from + ">" + to);
          break;
        default:
          out.push_back("M " + to);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Evaluates the ignore set `rules` in every scan from now on.
  void ignore_paths(std::string_view rules) {
    auto parsed = std::make_shared<filter::RepositoryFilter>();
    parsed->ignore = filter::parse_path_filter(rules, "ignore").value();
    filter = diff::make_state_filter(std::move(parsed));
    request_flags = 0x01;
  }

  // A scan started at `path` below the root, against `base`.
  StateResult<ScanReport> scan_from(const std::string& path, const state::SharedState& working,
                                    ScanMode mode = ScanMode::DiffOnly) {
    auto reference = open_base();
    auto at = [&](const state::SharedState& s) {
      auto found = run_on_pool(state::find_node_by_path(*s, *access, path, {}));
      return found ? found->node : state::INVALID_NODE;
    };
    WorkingTreeScan request;
    request.working_tree = work;
    request.working = ScanSide{working, access, at(working)};
    request.reference = ScanSide{reference, access, at(reference)};
    request.path = PathValue::from_display(path);
    request.mode = mode;
    if (stages(mode)) request.options = StageOptions{};
    request.probe = probe;
    request.filter = filter;
    request.request_flags = request_flags;
    return call.run(scan_working_tree(std::move(request)));
  }

  // The flags of the node at `path` in `state`; none when there is none.
  std::optional<std::uint16_t> flags_at(const state::SharedState& s, const std::string& path) {
    auto found = run_on_pool(state::find_node_by_path(*s, *access, path, {}));
    if (!found) return std::nullopt;
    auto node = run_on_pool(state::read_state_node(*s, *access, found->node));
    if (!node) return std::nullopt;
    return node->flags;
  }
};

}  // namespace vossel::scan::test
