#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "vossel/state/node_change.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

using Identity = std::array<std::uint8_t, 16>;

struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

Identity identity_of(const NodeChangeState& side) {
  Identity id{};
  std::memcpy(id.data(), side.address.data() + 32, 16);
  return id;
}

bool qualifies(const NodeChange& change) {
  if (change.action != change_action::Add && change.action != change_action::Delete) return false;
  const NodeChangeState& side = change.content_side();
  if ((side.flags & node_flags::Link) != 0) return false;
  return identity_of(side) != Identity{};
}

bool hashes_differ(const NodeAddress& a, const NodeAddress& b) { return std::memcmp(a.data(), b.data(), 32) != 0; }

}  // namespace

asio::awaitable<StateResult<Node>> read_change_state_node(const NodeChangeState& side) {
  const NodeMapping& m = side.mapping;
  if (!m.state || !m.repository || !m.repository->access) co_return std::unexpected(internal_error("Invalid node"));
  co_return co_await read_state_node(*m.state, *m.repository->access, m.node);
}

asio::awaitable<std::optional<Node>> read_change_side_node(const NodeChange& change, ChangeSide side) {
  if (side == ChangeSide::None) co_return Node{};
  const NodeMapping& m = side == ChangeSide::From ? change.from.mapping : change.to.mapping;
  if (!m.state || !m.repository || !m.repository->access || m.node == INVALID_NODE) co_return std::nullopt;
  auto block = co_await get_state_node_block(*m.state, *m.repository->access, block_index_of(m.node));
  if (!block) co_return std::nullopt;
  co_return (*block)->read_node(slot_of(m.node));
}

void pair_changes_by_content(ChangeList& changes) {
  std::size_t count = 0;
  for (const auto& c : changes)
    if (qualifies(c)) ++count;
  if (count < 2) return;

  struct Group {
    std::size_t head;
    std::size_t last;
  };
  std::unordered_map<Identity, Group, IdentityHash> groups;
  groups.reserve(count);
  std::unordered_map<std::size_t, std::size_t> chain;
  chain.reserve(count);
  std::vector<std::size_t> removed;

  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!qualifies(changes[i])) continue;
    const Identity key = identity_of(changes[i].content_side());
    auto found = groups.find(key);
    if (found == groups.end()) {
      groups.emplace(key, Group{i, i});
      continue;
    }
    Group& group = found->second;
    if (changes[group.head].action == changes[i].action) {
      chain[group.last] = i;
      group.last = i;
      continue;
    }
    const std::size_t w = group.head;
    if (auto next = chain.find(w); next != chain.end()) {
      group.head = next->second;
      chain.erase(next);
    } else {
      groups.erase(found);
    }
    const std::size_t del = changes[i].action == change_action::Add ? w : i;
    const std::size_t add = del == w ? i : w;
    NodeChange& move = changes[add];
    move.action = change_action::Move;
    move.from = changes[del].from;
    if (hashes_differ(move.from.address, move.to.address) || ((move.from.mode ^ move.to.mode) & 0x1) != 0)
      move.flags |= change_flags::Modify;
    removed.push_back(del);
  }

  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  std::size_t write = 0;
  std::size_t next_removed = 0;
  for (std::size_t read = 0; read < changes.size(); ++read) {
    if (next_removed < removed.size() && removed[next_removed] == read) {
      ++next_removed;
      continue;
    }
    if (write != read) changes[write] = std::move(changes[read]);
    ++write;
  }
  changes.resize(write);
}

void sort_change_records(ChangeList& changes) {
  std::sort(changes.begin(), changes.end(), [](const NodeChange& a, const NodeChange& b) {
    return path::path_ref_as_str(a.content_side().mapping.path) < path::path_ref_as_str(b.content_side().mapping.path);
  });
}

std::string_view move_source_path(const NodeChange& change) {
  if (change.action != change_action::Move) return {};
  return path::path_ref_as_str(change.from.mapping.path);
}

bool move_source_less(const NodeChange& a, const NodeChange& b) { return move_source_path(a) < move_source_path(b); }

void invert_node_change(NodeChange& change) {
  switch (change.action) {
    case change_action::Add:
    case change_action::Copy:
      change.action = change_action::Delete;
      break;
    case change_action::Delete: {
      const bool conflict = (change.flags & change_flags::Conflict) == change_flags::Conflict;
      const bool staged_delete = (change.to.flags & node_flags::StagedDelete) == node_flags::StagedDelete;
      if (!(conflict && staged_delete)) change.action = change_action::Add;
      break;
    }
    default:
      break;
  }
  std::swap(change.from, change.to);
  change.flags &= change_flags::Modify;
}

void invert_change_list(ChangeList& changes) {
  std::reverse(changes.begin(), changes.end());
  for (auto& c : changes) invert_node_change(c);
}

bool is_case_only_move(const NodeChange& change) {
  if (change.action != change_action::Move) return false;
  if (path::path_ref_as_str(change.from.mapping.path).empty()) return false;
  return path::path_entry_as_str(change.from.mapping.path) == path::path_entry_as_str(change.to.mapping.path);
}

std::optional<NodeChange> next_deleted_change(ChangeList::const_iterator& it, ChangeList::const_iterator end) {
  for (; it != end; ++it) {
    if (it->action == change_action::Delete) return *it++;
  }
  return std::nullopt;
}

}  // namespace vossel::state
