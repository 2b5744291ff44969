// Random edit sequences checked against a plain model. Each step applies one
// edit (attach, move, rename, rewrite, mark, clear, discard, sweep) to a
// state and to an in-memory map of nodes, stores the state, reopens it, and
// compares both the edited and the reopened state with the model: every
// live node reachable exactly once under its parent, with its exact name,
// name hash, flags, size, mode and address; no slot in use that the model
// does not hold; and each block's free list and high-water mark exactly as
// the slot rules predict (the most recently freed slot is handed out first,
// a block whose slots are all free starts over).
//
// A short run is part of the suite. VOSSEL_STATE_MODEL_SEEDS and
// VOSSEL_STATE_MODEL_STEPS ask for a longer one; VOSSEL_STATE_MODEL_SEED
// replays one seed.

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "edit_fixture.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/node_sweep.hpp"

namespace vossel::state::model_test {
namespace {

namespace f = node_flags;

// Names with their lower-cased form, spelled out so that the hash check does
// not lean on the code under test. Case twins and non-ASCII names included.
struct ModelName {
  const char* name;
  // Must be the exact bytes the name folds to, since reference_hash runs over them as they stand;
  // a wrong entry fails the comparison of a node with that name.
  const char* lower;
};
// A hex escape takes in the hex digits that follow it, so the literals ending in "ber" are split
// before the b; unsplit, \x9cbe would be read as one escape. Pairs such as a and A share a
// lower-cased form and so a hash, while their stored names must still differ.
constexpr ModelName kNames[] = {
    {"a", "a"},           {"A", "a"},       {"b.txt", "b.txt"},     {"B.TXT", "b.txt"}, {"src", "src"},
    {"Docs", "docs"},     {"x1", "x1"},     {"\xc3\x9c" "ber", "\xc3\xbc" "ber"},   // Über
    {"\xc3\x86ON", "\xc3\xa6on"},                                                  // ÆON
    {"long-name-of-a-file-that-takes-some-room.dat", "long-name-of-a-file-that-takes-some-room.dat"},
    {"z", "z"},           {"Makefile", "makefile"},
};

// Hashes the bytes up to the terminating zero and folds nothing itself, so the caller has to pass
// the lower-cased form.
std::uint64_t reference_hash(const char* lower) { return XXH3_64bits(lower, std::strlen(lower)); }

struct ModelNode {
  NodeId parent = ROOT_NODE;
  std::string name;
  std::uint64_t hash = 0;
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  NodeAddress address{};
  // Discard, the sweep totals and the walk in compare branch on this: a node with either bit is a
  // leaf that is never descended into.
  bool directory() const { return (flags & (f::File | f::Link)) == 0; }
};

// Slot bookkeeping of one block: the free list as a stack (top = head).
struct ModelBlock {
  std::vector<std::uint32_t> free;
  // Slots from this number up have not been handed out since the block last started over. In block
  // 0 it begins at 1, because slot 0 is reserved for the root.
  std::uint32_t high_water = 0;
};

// The expected outcome of the edits. An id is in live, in detached or free, and its slot goes back
// to its block when it leaves the first two. The test applies an edit here after the engine's own
// call has succeeded, so a refused edit leaves the model as it was.
struct Model {
  std::map<NodeId, ModelNode> live;  // the root is not held
  std::set<NodeId> detached;         // discarded folders and their subtrees, until a sweep
  // Block 0 exists from the start. Further blocks appear through take_slot, and as attach accepts
  // no index beyond the next one, the keys stay without gaps. compare relies on that when it
  // expects the last key plus one as the block count.
  std::map<std::uint32_t, ModelBlock> blocks{{0, ModelBlock{{}, 1}}};

  // Scans the live nodes in ascending id order, so the result says nothing about the order of
  // siblings; callers use it as a set.
  std::vector<NodeId> children(NodeId folder) const {
    std::vector<NodeId> out;
    for (const auto& [id, n] : live)
      if (n.parent == folder) out.push_back(id);
    return out;
  }
  bool is_directory(NodeId id) const { return id == ROOT_NODE || live.at(id).directory(); }
  // Whether `id` is `top` or lies below it.
  bool within(NodeId id, NodeId top) const {
    // Climbs through the parents. A node counts as within itself, so a move of a node onto itself
    // is expected to be refused too. If the root is reached without meeting top, the answer is
    // true just when top is the root.
    for (NodeId n = id; n != ROOT_NODE; n = live.at(n).parent)
      if (n == top) return true;
    return top == ROOT_NODE;
  }
  std::uint16_t flags(NodeId id) const { return id == ROOT_NODE ? 0 : live.at(id).flags; }

  // The slot the next grab in block `b` hands out; `b` one past the last
  // block means a new block.
  std::uint32_t predicted_slot(std::uint32_t b) const {
    // A fresh model answers 1 for block 0, and 0 for a block it does not hold yet. With slots 4
    // and 7 freed in that order the answers are 7, then 4, then the high-water mark.
    auto it = blocks.find(b);
    if (it == blocks.end()) return 0;
    return it->second.free.empty() ? it->second.high_water : it->second.free.back();
  }
  void take_slot(NodeId id) {
    // Indexing creates a missing block with a mark of 0, which then rises to 1. This is why attach
    // compares the slot with predicted_slot before it calls here.
    auto& block = blocks[block_index_of(id)];
    if (!block.free.empty()) block.free.pop_back();
    else ++block.high_water;
  }
  void free_slot(NodeId id) {
    const std::uint32_t b = block_index_of(id);
    auto& block = blocks[b];
    block.free.push_back(slot_of(id));
    const std::uint32_t reserved = b == 0 ? 1 : 0;
    // With slots 1 and 2 of block 0 in use the mark is 3. Freeing 1 gives one free slot plus the
    // reserved one, 2, so nothing more happens; freeing 2 gives 3, so the list is emptied and the
    // mark returns to 1. A later block has no reserved slot and returns to 0.
    if (block.free.size() + reserved == block.high_water) {
      block.free.clear();
      block.high_water = reserved;
    }
  }

  // Climbs from the node towards the root with two independent parts. Each is applied as requested
  // to the first node, then shrinks to its plain bit without force, and ends at the first node
  // that already carries its bits. The climb is over when both have ended or the root is reached,
  // which live does not hold.
  void mark(NodeId node, const std::optional<MarkPart>& staged, const std::optional<MarkPart>& dirty) {
    bool s_on = staged.has_value(), d_on = dirty.has_value();
    MarkPart s = staged.value_or(MarkPart{}), d = dirty.value_or(MarkPart{});
    for (NodeId cur = node; !is_no_node(cur);) {
      ModelNode& n = live.at(cur);
      bool staged_applied = false;
      if (s_on) {
        // Force writes the node even where the bits are already set. The part built for the
        // ancestors drops it, so it acts on the starting node alone.
        if (s.force || (n.flags & s.bits) != s.bits) {
          // Both masks drop bits 4 to 9, so what stood there is replaced by the request instead of
          // mixed with it. The merge case drops bits 12 to 14 as well.
          const std::uint16_t keep = (s.bits & f::MergeBits) ? 0x8C0F : 0xFC0F;
          n.flags = static_cast<std::uint16_t>((n.flags & keep) | (s.bits & 0x7FE0) | f::Staged);
          s = MarkPart{f::Staged, false};
          staged_applied = true;
        } else {
          s_on = false;
        }
      }
      if (d_on) {
        if (d.force || (n.flags & d.bits) != d.bits) {
          // A plain request on a node that is not dirty adds the one bit and keeps the rest, which
          // is how ancestors are treated. The other branch replaces bits: it serves a specific
          // kind, or a forced plain mark on a node that is already dirty.
          if (d.bits == f::Dirty && !(n.flags & f::Dirty)) n.flags |= f::Dirty;
          else n.flags = static_cast<std::uint16_t>((n.flags & 0x7C17) | d.bits);
          d = MarkPart{f::Dirty, false};
        } else {
          d_on = false;
          // The staged part may still have to climb after the dirty one has ended, so the walk
          // stops here just when staged changed nothing on this node.
          if (!staged_applied) return;
        }
      }
      if (!s_on && !d_on) return;
      cur = n.parent;
    }
  }

  // The mode decides where the recheck of dirty bits starts: at the node itself, at its parent
  // once the node has lost its own bit, or nowhere, since clearing the staged part leaves the
  // ancestors alone.
  void clear(NodeId node, ClearMode mode) {
    NodeId a = node;
    if (mode != ClearMode::RecheckAncestors) {
      ModelNode& n = live.at(node);
      if (mode == ClearMode::ClearStaged) {
        // A node that is still dirty keeps more: 0x83EF drops bit 4 and bits 10 to 14, while
        // 0x8007 leaves just bits 0 to 2 and 15.
        n.flags &= (n.flags & f::Dirty) ? 0x83EF : 0x8007;
        return;
      }
      n.flags &= static_cast<std::uint16_t>(~f::Dirty);
      if (!(n.flags & f::Staged)) n.flags &= 0xFC07;
      a = n.parent;
    }
    while (!is_no_node(a)) {
      ModelNode& n = live.at(a);
      // The masked bits must equal Dirty exactly. An ancestor that is already clean, or has
      // another bit of the mask set, ends the climb unchanged.
      if ((n.flags & 0x800B) != f::Dirty) return;
      // One dirty child is enough to keep the ancestor dirty. The level below is cleaned first, so
      // a folder whose last dirty child was just cleared becomes clean in turn, and then its
      // parent is looked at.
      for (NodeId c : children(a))
        if (live.at(c).flags & f::Dirty) return;
      n.flags &= static_cast<std::uint16_t>(~f::Dirty);
      if (!(n.flags & f::Staged)) n.flags &= 0x7C04;
      a = n.parent;
    }
  }

  // Moves `node` and its subtree out of the tree: a file's slot is freed at
  // once, a folder waits for the sweep with everything below it.
  void discard(NodeId node) {
    if (!live.at(node).directory()) {
      live.erase(node);
      free_slot(node);
      return;
    }
    // Files below the folder go into detached as well, so unlike a file discarded on its own they
    // keep their slots until the sweep.
    std::vector<NodeId> stack{node};
    while (!stack.empty()) {
      const NodeId n = stack.back();
      stack.pop_back();
      for (NodeId c : children(n)) stack.push_back(c);
      live.erase(n);
      detached.insert(n);
    }
  }

  // The map supplies the kinds because the nodes have already left live. The order of freeing
  // fixes the next grabs: if 4 and 7 are freed while other slots of the block stay in use, 7 is
  // handed out first.
  FreedTotals sweep(const std::map<NodeId, bool>& detached_is_file) {
    FreedTotals totals;
    for (NodeId id : detached) {  // ascending, as the sweep frees them
      (detached_is_file.at(id) ? totals.files : totals.others) += 1;
      free_slot(id);
    }
    detached.clear();
    return totals;
  }
};

struct Options {
  std::vector<unsigned> seeds;
  int steps = 0;
};

// A single seed takes precedence over a count. With no variable set the seeds are 20260 to 20263
// at 160 steps each; a count of 0 gives an empty list, so nothing is run.
Options options() {
  Options o;
  if (const char* one = std::getenv("VOSSEL_STATE_MODEL_SEED")) {
    o.seeds.push_back(static_cast<unsigned>(std::strtoul(one, nullptr, 10)));
  } else {
    const char* count = std::getenv("VOSSEL_STATE_MODEL_SEEDS");
    const unsigned n = count ? static_cast<unsigned>(std::strtoul(count, nullptr, 10)) : 4;
    std::random_device device;
    const unsigned base = count ? device() : 20260;  // CI runs fixed seeds; long runs fresh ones
    for (unsigned i = 0; i < n; ++i) o.seeds.push_back(base + i);
  }
  const char* steps = std::getenv("VOSSEL_STATE_MODEL_STEPS");
  o.steps = steps ? std::atoi(steps) : 160;
  return o;
}

// Drives the engine's state and the model side by side. An edit method returns an empty string
// when both agree or there was no node to act on, and otherwise the reason, to which run_seed adds
// the seed, the step and the kind of edit.
class StateModelTest : public test::EditFixture {
 protected:
  Model model;
  // Filled at discard, while the model still knows the kind, and read at the sweep. Ids come back
  // into use, so an entry can be out of date, but the next discard of that id overwrites it before
  // a sweep looks it up.
  std::map<NodeId, bool> detached_is_file;
  // The edits draw their choices from here. A seed therefore replays the same run only while the
  // number and order of draws stay the same; an added draw shifts what follows it.
  std::mt19937 rng;

  // n must not be 0, since the remainder would be undefined. random_live handles its empty list
  // before it calls this.
  std::uint32_t pick(std::size_t n) { return static_cast<std::uint32_t>(rng() % n); }
  bool chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

  // With the root allowed the list cannot be empty, so attach and move use such a result as a
  // parent without checking for INVALID_NODE.
  NodeId random_live(bool folders_only, bool with_root) {
    std::vector<NodeId> ids;
    if (with_root) ids.push_back(ROOT_NODE);
    for (const auto& [id, n] : model.live)
      if (!folders_only || n.directory()) ids.push_back(id);
    return ids.empty() ? INVALID_NODE : ids[pick(ids.size())];
  }
  const ModelName& random_name() { return kNames[pick(std::size(kNames))]; }
  NodeAddress random_address(bool with_identity) {
    NodeAddress a{};
    for (std::size_t i = 0; i < (with_identity ? a.size() : 32); ++i) a[i] = static_cast<std::uint8_t>(rng());
    // Setting the lowest bit keeps the first 32 bytes from coming out all zero by chance, and byte
    // 32 gets the same treatment. A tail left at zero is what rewrite sends when the stored
    // identity is to be kept.
    a[0] |= 1;
    if (with_identity) a[32] |= 1;
    return a;
  }

  // --- Edits ---------------------------------------------------------------

  std::string attach() {
    const NodeId parent = random_live(true, true);
    // Siblings may end up with the same name: the model has no rule against it, and the attach is
    // expected to succeed all the same.
    const ModelName& name = random_name();
    const bool file = chance(65);
    Node record;
    record.flags = file ? f::File : f::NoFlags;
    record.mode = static_cast<std::uint16_t>(file ? pick(2) : 0);
    record.size = file ? pick(1'000'000) : 0;
    record.address = file ? random_address(true) : NodeAddress{};
    record.name_hash = hash_node_name(name.name);
    auto id = run(attach_child_node(*state, *access, parent, record, name.name));
    if (!id) return "attach: " + id.error().display();
    // Every grab takes the top of its block's free list, else its high-water mark.
    const std::uint32_t b = block_index_of(*id);
    // The engine is free to choose the block, as long as it is one the model holds or the next
    // index. Within that block the slot has to be the predicted one.
    if (!model.blocks.contains(b) && b != model.blocks.rbegin()->first + 1)
      return "attach took a slot in block " + std::to_string(b) + " that is neither held nor the next one";
    if (slot_of(*id) != model.predicted_slot(b))
      return "attach took slot " + std::to_string(slot_of(*id)) + " of block " + std::to_string(b) + ", expected " +
             std::to_string(model.predicted_slot(b));
    if (model.blocks.contains(b)) {
      const ModelBlock& mb = model.blocks.at(b);
      // For a full block the prediction itself would be a slot past the end, so a match with it is
      // not enough to accept the slot.
      if (mb.free.empty() && mb.high_water >= kSlotsPerBlock) return "attach took a slot of a full block";
    }
    model.take_slot(*id);
    model.live[*id] = ModelNode{parent, name.name, reference_hash(name.lower), record.flags, record.mode,
                                record.size, record.address};
    return {};
  }

  std::string move() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    const NodeId to = random_live(true, true);
    // The model is left alone on this path, so the comparison after the step shows whether the
    // refused call changed anything.
    if (model.within(to, node)) {  // below itself: refused, nothing changes
      auto r = run(relocate_node(*state, *access, node, to, std::nullopt, NodeFlagUpdate::none()));
      if (r || !r.error().is<error_set::InvalidArguments>()) return "a move below itself was not refused";
      return {};
    }
    std::optional<ModelName> name;
    if (chance(40)) name = random_name();
    auto r = run(relocate_node(*state, *access, node, to, name ? std::optional<std::string_view>(name->name) : std::nullopt,
                               NodeFlagUpdate::none()));
    if (!r) return "move: " + r.error().display();
    // The call reports the parent the node had before, so this check has to come before the
    // model's parent is overwritten.
    if (*r != model.live.at(node).parent) return "move gave another former parent";
    ModelNode& n = model.live.at(node);
    n.parent = to;
    if (name) {
      n.name = name->name;
      n.hash = reference_hash(name->lower);
    }
    return {};
  }

  std::string rename() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    if (chance(10)) {  // a name that cannot be stored changes nothing
      auto r = run(rename_node(*state, *access, node, std::string_view("bad/name")));
      return r ? "renaming to a name with a slash succeeded" : "";
    }
    const ModelName& name = random_name();
    auto r = run(rename_node(*state, *access, node, std::string_view(name.name)));
    if (!r) return "rename: " + r.error().display();
    model.live.at(node).name = name.name;
    model.live.at(node).hash = reference_hash(name.lower);
    return {};
  }

  std::string rewrite() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    ContentRewrite c;
    c.mode = static_cast<std::uint16_t>(pick(2));
    c.size = pick(1'000'000);
    const bool keep_identity = chance(30);
    c.address = random_address(!keep_identity);
    auto r = run(rewrite_node_content(*state, *access, node, c));
    ModelNode& n = model.live.at(node);
    // Taken from the model, which the call cannot have changed. The test asks for the full
    // StagedDelete pattern, so a node with just some of those bits is still expected to accept the
    // rewrite.
    const bool refused = n.directory() || (n.flags & f::StagedDelete) == f::StagedDelete;
    if (refused) return r ? "a rewrite that must be refused succeeded" : "";
    if (!r) return "rewrite: " + r.error().display();
    n.mode = c.mode;
    n.size = c.size;
    // The first 32 bytes follow the new content each time; the rest change only when the request
    // brought an identity of its own.
    std::copy(c.address.begin(), c.address.begin() + 32, n.address.begin());
    if (!keep_identity) std::copy(c.address.begin() + 32, c.address.end(), n.address.begin() + 32);
    return {};
  }

  std::string mark() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    static constexpr std::uint16_t kStaged[] = {f::Staged, f::StagedModify, f::StagedAdd, f::StagedMove,
                                                f::StagedDelete, f::StagedMergeConflict, f::StagedMergeMine};
    static constexpr std::uint16_t kDirty[] = {f::Dirty, f::DirtyModify, f::DirtyAdd, f::DirtyMove, f::DirtyDelete};
    std::optional<MarkPart> s, d;
    // Braced initialisers are evaluated from left to right, so a seed draws the bits before the
    // force flag whatever the compiler.
    if (chance(50)) s = MarkPart{kStaged[pick(std::size(kStaged))], chance(20)};
    // Guarantees at least one part: without a staged one the dirty one is made outright, and the
    // draw that would decide it is skipped.
    if (!s || chance(50)) d = MarkPart{kDirty[pick(std::size(kDirty))], chance(20)};
    auto r = run(mark_node_and_ancestors(*state, *access, MarkRequest{node, s, d, std::nullopt}));
    if (!r) return "mark: " + r.error().display();
    model.mark(node, s, d);
    return {};
  }

  std::string clear() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    // Relies on the modes being numbered 0 to 2 without gaps.
    const auto mode = static_cast<ClearMode>(pick(3));
    auto r = run(clear_state_node(*state, *access, node, mode));
    if (!r) return "clear: " + r.error().display();
    model.clear(node, mode);
    return {};
  }

  std::string discard() {
    const NodeId node = random_live(false, false);
    if (node == INVALID_NODE) return {};
    // Keep the tree from emptying too fast: discards are rarer below a size.
    if (model.live.size() < 12 && chance(70)) return {};
    // Finds the subtree through live, which model.discard empties of these nodes, so the walk has
    // to come first.
    std::vector<NodeId> stack{node};
    while (!stack.empty()) {
      const NodeId n = stack.back();
      stack.pop_back();
      detached_is_file[n] = !model.live.at(n).directory();
      for (NodeId c : model.children(n)) stack.push_back(c);
    }
    auto r = run(discard_state_node(*state, *access, node, DiscardOptions{}));
    if (!r) return "discard: " + r.error().display();
    model.discard(node);
    return {};
  }

  std::string sweep() {
    auto r = run(sweep_detached_nodes(*state, *access));
    if (!r) return "sweep: " + r.error().display();
    const FreedTotals expected = model.sweep(detached_is_file);
    if (r->files != expected.files || r->others != expected.others)
      return "sweep freed " + std::to_string(r->files) + " files and " + std::to_string(r->others) +
             " others, expected " + std::to_string(expected.files) + " and " + std::to_string(expected.others);
    return {};
  }

  // --- Comparison ----------------------------------------------------------

  asio::awaitable<std::string> compare(State& s) {
    auto tree = co_await load_state_tree_header(s, *access);
    if (!tree) co_return "tree: " + tree.error().display();
    // Walk the tree from the root with the cursors every reader uses.
    std::set<NodeId> reached;
    // The set of reached ids is shared by all folders. A node listed twice, under one parent or
    // two, fails at its second visit, which also keeps a cycle in the links from running for ever.
    std::vector<NodeId> folders{ROOT_NODE};
    while (!folders.empty()) {
      const NodeId folder = folders.back();
      folders.pop_back();
      auto walk = co_await open_named_child_walk(s, *access, folder);
      if (!walk) co_return "open walk: " + walk.error().display();
      std::size_t count = 0;
      for (;;) {
        auto child = co_await next_child_with_name(*walk);
        if (!child) co_return "walk: " + child.error().display();
        // The outer layer carries a read error, while an empty inner one marks the end of the
        // folder's children.
        if (!*child) break;
        const WalkChild& c = **child;
        ++count;
        if (!reached.insert(c.id).second) co_return "node " + std::to_string(c.id) + " reached twice";
        auto it = model.live.find(c.id);
        if (it == model.live.end()) co_return "node " + std::to_string(c.id) + " is not in the model";
        const ModelNode& m = it->second;
        const std::string at = "node " + std::to_string(c.id) + " (" + m.name + "): ";
        if (m.parent != folder || c.node.parent != folder) co_return at + "wrong parent";
        if (c.name != m.name) co_return at + "name " + c.name;
        // The stored hash and a fresh one from hash_node_name are each held against the reference,
        // so the two cannot be wrong in the same way unnoticed.
        if (c.node.name_hash != m.hash || hash_node_name(c.name) != m.hash) co_return at + "name hash";
        if (c.node.flags != m.flags) co_return at + "flags " + node_flags_debug(c.node.flags) + ", expected " + node_flags_debug(m.flags);
        if (c.node.size != m.size || c.node.mode != m.mode || c.node.address != m.address) co_return at + "content";
        if (!m.directory() && c.node.child != 0) co_return at + "a file with a child";
        if (m.directory()) folders.push_back(c.id);
      }
      // The loop rejects a child that does not belong; the count finds one that is missing.
      if (count != model.children(folder).size()) co_return "folder " + std::to_string(folder) + " lists " + std::to_string(count) + " children";
    }
    if (reached.size() != model.live.size()) co_return "reached " + std::to_string(reached.size()) + " of " + std::to_string(model.live.size()) + " nodes";
    // Slots: in use exactly for live and detached nodes; free lists as predicted.
    if (tree->block_count != model.blocks.rbegin()->first + 1)
      co_return "block count " + std::to_string(tree->block_count);
    for (std::uint32_t b = 0; b < tree->block_count; ++b) {
      auto block = co_await get_state_node_block(s, *access, b);
      if (!block) co_return "block: " + block.error().display();
      // Taken after the await and released at the end of the pass with no await in between,
      // because a suspended coroutine may resume on another thread, and this lock must be released
      // by the thread that took it.
      std::shared_lock guard((*block)->lock);
      const BlockImage& image = (*block)->content.image;
      const ModelBlock& mb = model.blocks[b];
      const std::string at = "block " + std::to_string(b) + ": ";
      if (image.high_water() != mb.high_water) co_return at + "high-water mark " + std::to_string(image.high_water()) + ", expected " + std::to_string(mb.high_water);
      if (image.free_count() != static_cast<std::int32_t>(mb.free.size())) co_return at + "free count " + std::to_string(image.free_count()) + ", expected " + std::to_string(mb.free.size());
      // The free list runs through the sibling field of the freed slots, and the low nine bits of
      // a link give the slot. The count checked above bounds the walk, so the link held by the
      // last free slot is not examined.
      std::uint32_t link = image.free_head();
      for (auto it = mb.free.rbegin(); it != mb.free.rend(); ++it) {
        if ((link & 0x1FF) != *it) co_return at + "free list holds " + std::to_string(link & 0x1FF) + " where " + std::to_string(*it) + " belongs";
        link = image.node(link & 0x1FF).sibling;
      }
      for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
        const NodeId id = make_node_id(b, slot);
        if (id == ROOT_NODE) continue;
        // Detached nodes occupy their slots until a sweep, so they count as in use although the
        // walk from the root cannot reach them.
        const bool expected = model.live.contains(id) || model.detached.contains(id);
        if (is_slot_in_use(image, slot) != expected) co_return at + "slot " + std::to_string(slot) + (expected ? " lost" : " in use unexpectedly");
        if (model.live.contains(id) && image.node(slot).is_discarded()) co_return at + "live node flagged discarded";
      }
    }
    co_return std::string{};
  }

  // One random run; the first difference ends it.
  void run_seed(unsigned seed, int steps) {
    // Reseeding here makes the draws of one seed independent of the seeds run before it, so a
    // failing seed can be replayed alone.
    rng.seed(seed);
    for (int step = 0; step < steps; ++step) {
      // Of 100 values 3 attach in bulk, 27 attach once, 14 move, 8 rename, 8 rewrite, 14 mark, 10
      // clear, 9 discard and 7 sweep. Below four live nodes a roll from 3 up attaches instead, so
      // a run starts by attaching and the other edits have nodes to work on.
      const std::uint32_t roll = pick(100);
      std::string what;
      std::string failure;
      if (roll < 3) {  // enough at once to spill into further blocks
        what = "attach many";
        for (int i = 0; i < 150 && failure.empty(); ++i) failure = attach();
      } else if (roll < 30 || model.live.size() < 4) what = "attach", failure = attach();
      else if (roll < 44) what = "move", failure = move();
      else if (roll < 52) what = "rename", failure = rename();
      else if (roll < 60) what = "rewrite", failure = rewrite();
      else if (roll < 74) what = "mark", failure = mark();
      else if (roll < 84) what = "clear", failure = clear();
      else if (roll < 93) what = "discard", failure = discard();
      else what = "sweep", failure = sweep();
      const std::string where = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + " (" + what + "): ";
      // A failed assertion returns from run_seed alone, which is why the test body asks
      // HasFatalFailure before it goes on to another seed.
      ASSERT_EQ(failure, "") << where;
      ASSERT_EQ(run(compare(*state)), "") << where << "edited state";
      const Hash32 address = store();
      ASSERT_EQ(store(), address) << where << "a second store of a clean state moved its address";
      auto reopened = run(open_state_header(*access, address));
      ASSERT_TRUE(reopened) << where << reopened.error().display();
      ASSERT_EQ(run(compare(**reopened)), "") << where << "reopened state";
      // Go on with either object: the stored one exercises reloads, the
      // edited one stores on top of what it wrote.
      if (chance(50)) state = *reopened;
    }
  }
};

TEST_F(StateModelTest, RandomEditsMatchThePlainModel) {
  const Options o = options();
  for (unsigned seed : o.seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VOSSEL_STATE_MODEL_SEED)");
    // The model, the recorded kinds and the state are reset together; anything left from the
    // previous seed on one side would show up as a difference.
    model = Model{};
    detached_is_file.clear();
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    run_seed(seed, o.steps);
    if (HasFatalFailure()) {
      std::cerr << "state model test failed with seed " << seed << "\n";
      return;
    }
  }
}

}  // namespace
}  // namespace vossel::state::model_test
