#pragma once
// One invoke of a command from a page, as the dispatcher takes it over.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::dispatch {

// The reply channel of one invoke. Move-only and thread-safe; the first
// answer is delivered and any later one is dropped, so an invoke gets exactly
// one reply. A channel dropped without an answer sends the error
// "the command ended without a reply". Replies keep the order their bodies
// gave their members in.
class IpcReply {
 public:
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  IpcReply() = default;
  explicit IpcReply(Sink sink);
  IpcReply(IpcReply&&) noexcept = default;
  IpcReply& operator=(IpcReply&&) noexcept;
  ~IpcReply();

  void success(nlohmann::ordered_json value);
  // Bytes of the error's texts that are not UTF-8 become U+FFFD, so the
  // error still reaches the page.
  void error(nlohmann::ordered_json value);
  bool answered() const;

 private:
  struct State {
    std::mutex mutex;
    Sink sink;  // emptied by the first answer
  };
  void send(bool ok, nlohmann::ordered_json value);
  std::shared_ptr<State> state_;
};

struct RawRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Invoke {
  std::string command;
  std::variant<nlohmann::json, RawRequest> payload = nlohmann::json::object();
  std::string window;                  // label of the calling window
  bool from_window_webview = true;     // the calling web view is a window's own
  IpcReply reply;
  // The page the window showed when the invoke arrived, by the program's page
  // numbers; unset where the caller does not number pages.
  std::optional<std::uint64_t> page = std::nullopt;
};

}  // namespace tw2::dispatch
