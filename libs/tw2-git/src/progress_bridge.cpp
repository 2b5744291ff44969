/*
 * Adapts this library's progress updates to those of the vcs layer: a relay built from a handle
 * carries a sink that converts each offered update and passes it on to the handle's sender.
 */
#include "tw2/git/progress_bridge.hpp"

namespace tw2::git {
namespace {

class VcsProgressSink final : public ProgressSink {
 public:
  explicit VcsProgressSink(vcs::ProgressSender sender) : sender_(std::move(sender)) {}
  bool offer(ProgressUpdate update) override {
    vcs::try_send_progress(sender_, to_vcs_progress_update(update));
    // The vcs send gives no result here, so every update reports as accepted.
    return true;
  }

 private:
  vcs::ProgressSender sender_;
};

}  // namespace

vcs::ProgressUpdate to_vcs_progress_update(const ProgressUpdate& update) {
  namespace pu = vcs::progress_updates;
  switch (update.kind) {
    case ProgressUpdate::Kind::Message: return pu::Message{update.text};
    case ProgressUpdate::Kind::MessageNoWrap: return pu::MessageNoWrap{update.text};
    case ProgressUpdate::Kind::Percent: return pu::Percent{update.percent};
    case ProgressUpdate::Kind::Cancelable: return pu::Cancelable{update.flag};
  }
  // Reached only when kind holds a value outside its enumerators.
  return pu::Message{update.text};
}

ProgressRelay progress_relay_from(const vcs::ProgressHandle& handle) {
  return ProgressRelay{handle.cancel, std::make_shared<VcsProgressSink>(handle.sender), handle.owner};
}

}  // namespace tw2::git
