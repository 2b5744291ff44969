/*
 * Keeps what one dirty-marking run shares: a context per repository state and a DirtyRun that
 * remembers a message. make_dirty_run_context builds a context from its marked state and the links
 * read from it. Contexts of linked repositories are registered with add_linked and found again by
 * link node with find_linked, while their tracking is nested in the parent's tracking as a pending
 * link.
 */
#include "vossel/dirty/dirty_run.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::dirty {

std::optional<std::string> DirtyRun::first_message() const {
  // The text is copied while the lock is held, so callers never refer to the guarded field.
  std::lock_guard guard(message_lock);
  return first_message_;
}

void DirtyRun::set_first_message(std::string message) {
  std::lock_guard guard(message_lock);
  // The first message wins; later ones are dropped.
  if (!first_message_) first_message_ = std::move(message);
}

// The pointer refers into links and holds only while that vector is unchanged; nullptr means the
// node is no link.
const state::StateLink* DirtyRunContext::link_record_of(NodeId node) const {
  for (const auto& link : links)
    if (link.local_node == node) return &link;
  return nullptr;
}

std::shared_ptr<DirtyRunContext> DirtyRunContext::find_linked(NodeId link_node) {
  std::lock_guard guard(linked_lock);
  for (const auto& entry : linked_)
    if (entry.link_node == link_node) return entry.run;
  return nullptr;
}

void DirtyRunContext::add_linked(const state::StateLink& record, std::shared_ptr<DirtyRunContext> linked) {
  state::PendingLink pending;
  pending.link_id = record.link_id;
  pending.branch = record.branch;
  pending.link_node = record.local_node;
  // Taken before linked is moved into the list below.
  pending.nested = linked->tracking;
  {
    std::lock_guard guard(linked_lock);
    linked_.push_back({record.local_node, std::move(linked)});
  }
  tracking->add_pending(std::move(pending));
}

asio::awaitable<StateResult<std::shared_ptr<DirtyRunContext>>> make_dirty_run_context(
    std::shared_ptr<const DirtyWorkingCopy> working, std::shared_ptr<const state::StoreAccess> access,
    bool write_access, state::SharedState marked, state::SharedState revision, std::shared_ptr<DirtyRun> run,
    std::vector<std::string> layer_targets, bool compare_first) {
  // The links come from the marked state and must be read before marked is moved into the context.
  auto links = co_await state::get_state_data(*marked, *access);
  if (!links) co_return std::unexpected(std::move(links).error().context("Failed to read link registry"));
  auto context = std::make_shared<DirtyRunContext>();
  context->working = std::move(working);
  context->access = std::move(access);
  context->write_access = write_access;
  context->marked = std::move(marked);
  context->revision = std::move(revision);
  context->links = std::move(*links);
  context->run = std::move(run);
  context->layer_targets = std::move(layer_targets);
  context->compare_first = compare_first;
  context->tracking = std::make_shared<state::DirtyTrackingContext>();
  // marked has been moved from by now, so the state is taken from the context, and both share it.
  context->tracking->state = context->marked;
  context->tracking->access = context->access;
  context->tracking->write_access = write_access;
  co_return context;
}

bool path_names_engine_folder(std::string_view display) {
  std::size_t start = 0;
  while (start <= display.size()) {
    const std::size_t slash = display.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? display.size() : slash;
    // Compares whole components at any depth, never parts of a name.
    if (end > start && state::is_engine_folder_component(display.substr(start, end - start))) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace vossel::dirty
