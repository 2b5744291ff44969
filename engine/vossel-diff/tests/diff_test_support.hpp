#pragma once
// Trees for the diff tests, as path maps: each entry keyed by its key path
// (lower-cased) with its display name, kind and content tag. States are built
// from a map with the state tree's own edits; folder addresses are a digest
// of their children (names and addresses), so equal subtrees have equal
// addresses as in stored revisions. The reference diff below works on two
// maps alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/testing/tree_keys.hpp"

namespace vossel::diff::test {

using namespace vossel::state;
using state::test::kRepository;

struct Entry {
  std::string name;  // display text of the last component
  bool folder = false;
  std::uint8_t content = 0;
  NodeId id = INVALID_NODE;  // filled by build_state
  std::uint16_t flags = 0;   // staged marks the edits put on the node
};
using Tree = std::map<std::string, Entry>;  // key path -> entry

using vossel::testing::erase_subtree;
using vossel::testing::inside;
using vossel::testing::lower;
using vossel::testing::parent_key;

inline std::string display_path(const Tree& t, const std::string& key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    const std::string prefix = key.substr(0, slash);
    if (!out.empty()) out += '/';
    out += t.at(prefix).name;
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

inline NodeAddress file_address(std::uint8_t content) {
  NodeAddress a{};
  for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(content * 31 + i);
  return a;
}

// The digest of a folder: its children's names and addresses in key order.
inline NodeAddress folder_address(const Tree& t, const std::string& key,
                                  std::map<std::string, NodeAddress>& memo) {
  std::string text;
  for (const auto& [k, e] : t) {
    if (parent_key(k) != key || k == key) continue;
    NodeAddress child = e.folder ? folder_address(t, k, memo) : file_address(e.content);
    text += e.name;
    text.push_back('\0');
    text.append(reinterpret_cast<const char*>(child.data()), child.size());
  }
  NodeAddress a{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t h = std::hash<std::string>{}(text + char('a' + i));
    std::memcpy(a.data() + i * 8, &h, 8);
  }
  memo[key] = a;
  return a;
}

inline NodeAddress address_of(const Tree& t, const std::string& key) {
  std::map<std::string, NodeAddress> memo;
  const Entry& e = t.at(key);
  return e.folder ? folder_address(t, key, memo) : file_address(e.content);
}

inline asio::awaitable<StateResult<void>> add_all(const StoreAccess* access, State* state, Tree* t,
                                                  std::vector<std::string> keys) {
  std::map<std::string, NodeAddress> memo;
  for (const auto& k : keys) {
    Entry& e = t->at(k);
    const NodeId parent = parent_key(k).empty() ? ROOT_NODE : t->at(parent_key(k)).id;
    const NodeAddress address = e.folder ? folder_address(*t, k, memo) : file_address(e.content);
    auto id = co_await state::test::add_node(*state, *access, e.name, parent, !e.folder, 0, address);
    if (!id) co_return std::unexpected(std::move(id).error());
    e.id = *id;
  }
  co_return StateResult<void>{};
}

// Builds a new state holding `t` (parents before children); fills the ids.
inline SharedState build_state(const StoreAccess& access, Tree& t) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::vector<std::string> keys;
  for (const auto& [k, e] : t) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  auto built = state::test::run_on_pool(add_all(&access, state.get(), &t, std::move(keys)));
  EXPECT_TRUE(built) << built.error().display();
  return state;
}

// One record as the tests compare them.
struct Record {
  std::uint16_t action = 0;
  std::string path;       // the content side's display path
  bool modify = false;
  std::string from_path;  // moves: the old place
  auto operator<=>(const Record&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.action << " " << r.path << (r.modify ? " M" : "") << (r.from_path.empty() ? "" : " <- ")
            << r.from_path << "}";
}

inline Record record_of(const NodeChange& c) {
  Record r;
  r.action = c.action;
  r.path = std::string(path::path_ref_as_str(c.content_side().mapping.path));
  r.modify = (c.flags & change_flags::Modify) != 0;
  if (c.action == change_action::Move) r.from_path = std::string(path::path_ref_as_str(c.from.mapping.path));
  return r;
}

inline std::multiset<Record> records_of(const ChangeList& list) {
  std::multiset<Record> out;
  for (const auto& c : list) out.insert(record_of(c));
  return out;
}

// The diff of two independently built trees, from the maps alone.
inline std::multiset<Record> reference_diff(const Tree& from, const Tree& to) {
  std::multiset<Record> out;
  std::set<std::string> keys;
  for (const auto& [k, e] : from) keys.insert(k);
  for (const auto& [k, e] : to) keys.insert(k);
  for (const auto& k : keys) {
    auto o = from.find(k);
    auto n = to.find(k);
    if (o != from.end() && n != to.end()) {
      if (o->second.folder != n->second.folder) {
        out.insert({change_action::Delete, display_path(from, k), false, ""});
        out.insert({change_action::Add, display_path(to, k), false, ""});
        continue;
      }
      const bool renamed = o->second.name != n->second.name;
      const bool modified = address_of(from, k) != address_of(to, k);
      if (renamed) {
        out.insert({change_action::Move, display_path(to, k), modified, display_path(from, k)});
      } else if (!o->second.folder && modified) {
        out.insert({change_action::Keep, display_path(to, k), true, ""});
      }
    } else if (o != from.end()) {
      out.insert({change_action::Delete, display_path(from, k), false, ""});
    } else {
      out.insert({change_action::Add, display_path(to, k), false, ""});
    }
  }
  return out;
}

// Random trees and random edits of them; names never repeat in one folder.
class TreeMaker : public vossel::testing::RandomTreeMaker<Tree, TreeMaker> {
 public:
  explicit TreeMaker(unsigned seed) : RandomTreeMaker(seed, 3) {}

  // One random edit of `k`: a content change, an add or delete of a file or
  // folder, a kind change or a letter-case rename.
  void edit(Tree& t, const std::string& k) {
    const Entry e = t.at(k);
    switch (pick(7)) {
      case 0:
        if (!e.folder) t.at(k).content++;
        break;
      case 1:
        add_file(t, e.folder ? k : parent_key(k));
        break;
      case 2:
        erase(t, k);
        break;
      case 3: {
        const std::string at = e.folder ? k : parent_key(k);
        const std::string name = "nd" + std::to_string(counter_++);
        const std::string key = at.empty() ? name : at + "/" + name;
        t[key] = Entry{name, true};
        add_file(t, key);
        add_file(t, key);
        break;
      }
      case 4:  // kind change
        erase(t, k);
        t[k] = Entry{e.name, !e.folder, static_cast<std::uint8_t>(e.content + 1)};
        if (!e.folder) add_file(t, k);
        break;
      case 5:  // letter-case rename
        t.at(k).name = vossel::testing::flip_first_letter(t.at(k).name);
        break;
      default:
        if (!e.folder) t.at(k).content += 7;
        break;
    }
  }

  void add_file(Tree& t, const std::string& folder, const std::string& ext = "") {
    const std::string name = "n" + std::to_string(counter_++) + (ext.empty() ? pick_ext() : ext);
    t[folder.empty() ? name : folder + "/" + name] =
        Entry{name, false, static_cast<std::uint8_t>(pick(200))};
  }
  static void erase(Tree& t, const std::string& k) { erase_subtree(t, k); }

  std::vector<std::string> extensions = {".txt"};

 private:
  friend RandomTreeMaker;
  std::string pick_ext() { return extensions[pick(extensions.size())]; }
  void fill(Tree& t, const std::string& at, int depth) {
    const int files = 2 + static_cast<int>(pick(4));
    for (int i = 0; i < files; ++i) add_file(t, at);
    if (depth == 0) return;
    const int folders = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < folders; ++i) {
      const std::string name = "d" + std::to_string(counter_++);
      const std::string key = at.empty() ? name : at + "/" + name;
      t[key] = Entry{name, true};
      fill(t, key, depth - 1);
    }
  }
};

// Runs a diff to its end through a stream; the records and the producer's outcome.
struct DiffRun {
  ChangeList records;
  StateResult<void> outcome;
};
inline asio::awaitable<DiffRun> run_diff(StateDiffRequest request) {
  auto stream = co_await start_state_diff(std::move(request));
  DiffRun run;
  for (;;) {
    auto item = co_await recv_state_diff_item(stream);
    if (!item) break;
    run.records.push_back(std::move(*item));
  }
  run.outcome = co_await join_state_diff_task(stream.task);
  co_return run;
}

}  // namespace vossel::diff::test
