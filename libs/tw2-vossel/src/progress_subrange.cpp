#include "tw2/vossel/progress_subrange.hpp"

namespace tw2::vossel {

vcs::ProgressHandle open_progress_subrange(SubmitProgressHolder& holder, bool restart, double start, double end) {
  holder.relay_cancel.reset();
  const vcs::ProgressScope narrowed =
      vcs::narrow_progress_scope(holder.parent, static_cast<float>(start), static_cast<float>(end - start));
  vcs::CancellationToken fresh;
  if (restart) {
    // The reset on the old channel: the operation may be cancelled again.
    vcs::try_send_progress(narrowed.sender, vcs::progress_updates::Cancelable{true});
    holder.relay_cancel = fresh;
  }
  return vcs::start_progress_relay(narrowed, fresh, holder.executor);
}

}  // namespace tw2::vossel
