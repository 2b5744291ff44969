// The revision diff operation: collects the state diff of two revisions,
// orders it, and reports link pins and then node changes as events.

#include <algorithm>
#include <cstring>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/change/revision_diff.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change {

namespace {

// Reports the difference between two revisions as engine events: first the changed link pins that
// pass the path list, then one event for each node change. diff_revision_states opens both states,
// drains the diff stream into memory, pairs and sorts the changes, and only then lets anything be
// emitted, so a failed diff leaves no events behind. Pins are filtered here, while for node
// changes the path list is handed to the producer.
state::NodeAddress pin_address(const std::array<std::uint8_t, 32>& revision,
                               const std::array<std::uint8_t, 16>& repository) {
  state::NodeAddress address{};
  // The revision fills bytes 0 to 31 and the repository bytes 32 to 47, so the address must hold
  // at least 48 bytes.
  std::memcpy(address.data(), revision.data(), 32);
  std::memcpy(address.data() + 32, repository.data(), 16);
  return address;
}

// Linear search that gives the first pin with this exact path, or null. The pointer refers into
// `pins` and dies with that vector or when it reallocates.
const find::LinkPin* pin_at(const std::vector<find::LinkPin>& pins, const std::string& path) {
  auto it = std::find_if(pins.begin(), pins.end(), [&](const find::LinkPin& p) { return p.path == path; });
  return it == pins.end() ? nullptr : &*it;
}

// The event travels inside a std::any, so a receiver has to cast back to exactly
// RevisionDiffEvent.
void emit_revision_diff_event(RevisionDiffEvent event) {
  storage::emit_engine_event(storage::EngineEvent{kRevisionDiffEventKind, std::any(std::move(event))});
}

asio::awaitable<state::StateResult<void>> send_link_pin_events(state::State& source, state::State& target,
                                                               const state::StoreAccess& access,
                                                               const RevisionDiffPaths& paths) {
  auto source_pins = co_await list_state_links(source, access);
  if (!source_pins) co_return std::unexpected(std::move(source_pins.error()));
  auto target_pins = co_await list_state_links(target, access);
  if (!target_pins) co_return std::unexpected(std::move(target_pins.error()));
  // The target list goes first and the source list second, which is why the searched revision
  // becomes the from side and the walked one the to side. Both lists are complete by now, so a
  // failed read emits no pin event.
  for (const auto& changed : find::collect_changed_link_pins(*target_pins, *source_pins)) {
    if (!revision_diff_path_passes(changed.path, paths)) continue;
    const find::LinkPin* before = pin_at(*source_pins, changed.path);
    const find::LinkPin* after = pin_at(*target_pins, changed.path);
    RevisionDiffEvent event;
    event.path = storage::EventText::copy(changed.path);
    // A path without a pin in the source borrows the repository of the target's pin.
    event.from_address = pin_address(changed.searched_revision, before ? before->repository : after->repository);
    event.to_address = pin_address(changed.walked_revision, after->repository);
    emit_revision_diff_event(std::move(event));
  }
  co_return state::StateResult<void>{};
}

// The File bit of a side's node; a side without a node (the invalid id) has none.
asio::awaitable<state::StateResult<std::uint8_t>> side_is_file(const state::NodeChangeState& side) {
  if (side.mapping.node == state::INVALID_NODE) co_return std::uint8_t{0};
  auto node = co_await state::read_change_state_node(side);
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return static_cast<std::uint8_t>((node->flags & state::node_flags::File) != 0 ? 1 : 0);
}

// Both sides are read before the event is built, so a change whose node cannot be read emits
// nothing.
asio::awaitable<state::StateResult<void>> send_change_event(const state::NodeChange& change) {
  auto from_is_file = co_await side_is_file(change.from);
  if (!from_is_file) co_return std::unexpected(std::move(from_is_file.error()).context("deserializing source state"));
  auto to_is_file = co_await side_is_file(change.to);
  if (!to_is_file) co_return std::unexpected(std::move(to_is_file.error()).context("deserializing target state"));
  RevisionDiffEvent event;
  event.path = storage::EventText::copy(path::path_ref_as_str(state::change_current_path(change)));
  event.action = revision_diff_action(change.action);
  event.from_is_file = *from_is_file;
  event.to_is_file = *to_is_file;
  event.from_address = change.from.address;
  event.to_address = change.to.address;
  event.previous_path = storage::EventText::copy(state::move_source_path(change));
  emit_revision_diff_event(std::move(event));
  co_return state::StateResult<void>{};
}

}  // namespace

// A missing or empty list lets every path through, and so does a single empty entry: {"", "docs"}
// passes "src/a" because of its first entry.
bool revision_diff_path_passes(std::string_view path, const RevisionDiffPaths& paths) {
  if (!paths || paths->empty()) return true;
  return std::any_of(paths->begin(), paths->end(), [&](const std::string& listed) {
    return listed.empty() || path::vossel_path_has_dir_prefix(path, listed);
  });
}

// Actions outside the four listed, such as Keep, are reported as 0.
std::uint32_t revision_diff_action(std::uint16_t action) {
  switch (action) {
    case state::change_action::Add:
    case state::change_action::Delete:
    case state::change_action::Move:
    case state::change_action::Copy:
      return action;
    default:
      return 0;
  }
}

asio::awaitable<state::StateResult<void>> diff_revision_states(state::SharedChangeRepository repository,
                                                               const state::Hash32& source,
                                                               const state::Hash32& target, RevisionDiffPaths paths) {
  const state::StoreAccess& access = *repository->access;
  auto from = co_await state::open_state_header(access, source);
  if (!from) co_return std::unexpected(std::move(from.error()).context("deserializing source state"));
  auto to = co_await state::open_state_header(access, target);
  if (!to) co_return std::unexpected(std::move(to.error()).context("deserializing target state"));

  // The lambda copies the states and paths because the pin events below still need them; `mutable`
  // lets its body move those copies on.
  auto producer = [repository, from = *from, to = *to, paths](state::DiffSender sender) mutable {
    return produce_revision_diff(std::move(repository), std::move(from), std::move(to), std::move(paths),
                                 std::move(sender));
  };
  auto stream = co_await state::spawn_state_stream_producer(std::move(producer));
  state::ChangeList changes;
  while (auto item = co_await state::recv_state_diff_item(stream)) changes.push_back(std::move(*item));
  // An empty item only ends the loop; whether the diff succeeded is known from the task. The outer
  // result tells whether the task finished, the inner one carries the producer's own error.
  auto ended = co_await stream.task.wait();
  if (!ended.result) co_return std::unexpected(state::internal_error("streaming producer task did not finish"));
  if (!*ended.result) co_return std::unexpected(std::move(ended.result->error()).context("diffing states"));

  // Pairing needs the whole list and can turn separate records into moves, so it runs before the
  // sort.
  state::pair_changes_by_content(changes);
  state::sort_change_records(changes);

  if (auto pins = co_await send_link_pin_events(**from, **to, access, paths); !pins)
    co_return std::unexpected(std::move(pins.error()).context("diffing link pins"));

  // The first failure stops the loop, but events already emitted are not taken back.
  for (const auto& change : changes)
    if (auto sent = co_await send_change_event(change); !sent) co_return sent;
  co_return state::StateResult<void>{};
}

}  // namespace vossel::change
