#pragma once
// Fails the store flush that follows an operation's engine call `after`: once
// that call has delivered its completion, the working copy's repository folder
// is moved aside, so the flush finds no repository to open; it is put back
// as soon as that open has answered. What the operation wrote stays as it is.

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "tw2/vossel/call_frame_test_hook.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel::flush_test {

class FailedFlushAfter {
 public:
  FailedFlushAfter(std::filesystem::path root, std::string after)
      : folder_(root / ".vossel"), aside_(root / ".vossel-aside"), after_(std::move(after)) {
    install_engine_call_event_hook([this](std::string_view name, const ::vossel::client::VosselEvent& event) {
      if (::vossel::client::completion_of(event) == nullptr) return;
      std::error_code ec;
      if (!moved_ && !done_ && name == after_) {
        std::filesystem::rename(folder_, aside_, ec);
        moved_ = !ec;
      } else if (moved_ && name == "storage-open") {
        std::filesystem::rename(aside_, folder_, ec);
        moved_ = false;
        done_ = !ec;
      }
    });
  }
  ~FailedFlushAfter() {
    install_engine_call_event_hook({});
    std::error_code ec;
    if (moved_) std::filesystem::rename(aside_, folder_, ec);
  }
  FailedFlushAfter(const FailedFlushAfter&) = delete;
  FailedFlushAfter& operator=(const FailedFlushAfter&) = delete;

  // Whether a flush met the missing folder and the folder is back.
  bool failed_a_flush() const { return done_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path aside_;
  std::string after_;
  std::atomic<bool> moved_ = false;
  std::atomic<bool> done_ = false;
};

}  // namespace tw2::vossel::flush_test
