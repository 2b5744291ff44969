#pragma once
// One running program per user: the first start listens on a per-user
// socket; a later start sends its arguments there and ends. The socket lives
// in `$XDG_RUNTIME_DIR` (private to the user), else in a 0700 folder of ours
// under the temporary folder whose owner is checked. Starts take turns
// through an exclusive lock on the file beside it ("<socket>.lock").
//
// Threads: the callback runs on the guard's own accepting thread; it must
// hand work to the main thread itself.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace tw2::desktop {

std::filesystem::path default_instance_socket();

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args)>;

  // When another instance listens on `socket`, sends it `args` and returns
  // nothing with handed_over set; otherwise starts listening. One that
  // listens but takes nothing for some seconds is an error, its socket left.
  struct Outcome {
    bool handed_over = false;
    std::unique_ptr<SingleInstance> guard;  // set when this is the first instance
  };
  static std::expected<Outcome, std::string> acquire(const std::filesystem::path& socket,
                                                     const std::vector<std::string>& args, Callback on_second);
  ~SingleInstance();

 private:
  SingleInstance(int fd, const int (&wake)[2], std::filesystem::path path, Callback cb);
  void serve();
  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  std::pair<dev_t, ino_t> socket_file_{};  // the socket file this guard made, told apart from a later start's
  Callback callback_;
  std::thread* thread_ = nullptr;
};

}  // namespace tw2::desktop
