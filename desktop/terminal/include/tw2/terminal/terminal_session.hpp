#pragma once
// Running terminals: one interactive shell per key (a project id, or the nil
// id for the terminal without a project) on a pseudo-terminal, its output
// streamed to a channel as JSON messages:
//   {"type":"output","data":[<bytes as numbers>]}  per read of up to 8192 bytes
//   {"type":"exited"}                               once, when the shell ended by itself
//
// Locking: the registry lock guards the map only; a session's own lock
// serialises its writes, resizes and ending. Ending (killing and reaping the
// shell) never happens under the registry lock. Each session has one detached
// reader thread that shares only the stop flag, the channel and the
// registry's count of running readers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::terminal {

inline constexpr std::string_view kNilKey = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kNoSession = "no terminal session for project";

// Takes one message's JSON text; false when the receiver has gone.
using TerminalChannel = std::function<bool(const std::string&)>;

struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // on top of the program's own, later pairs win
  std::vector<std::string> env_removed;  // taken out of the program's own before `env` applies
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  TerminalChannel channel;
  std::string key;
};

class TerminalSession {
 public:
  ~TerminalSession();
  const std::string& key() const { return key_; }
  int shell_pid() const { return pid_; }

  struct Parts;
  explicit TerminalSession(Parts parts);

 private:
  friend class TerminalRegistry;
  std::expected<void, std::string> write(std::span<const char> bytes);
  std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols);
  void end();

  std::string key_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::mutex mutex_;  // guards the descriptors and the child
  int master_ = -1;
  int wake_ = -1;  // write end of the reader's wake-up pipe
  int pid_ = -1;
  bool reaped_ = false;
};

class TerminalRegistry {
 public:
  TerminalRegistry() = default;
  ~TerminalRegistry();  // ends every session
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Ends the key's old session first, then starts the plan's shell, which
  // inherits no descriptor beyond the terminal. Errors: "failed to open
  // pseudo-terminal: {0}", "failed to spawn shell '{shell}': {error}",
  // "terminal I/O error: {0}" (no reader thread), "no terminal session for
  // project". A failed start leaves no session of its own registered.
  std::expected<void, std::string> start_terminal_session(LaunchPlan plan);
  std::shared_ptr<TerminalSession> find_terminal_session(const std::string& key) const;
  // Errors: kNoSession, "terminal I/O error: {0}".
  std::expected<void, std::string> write_terminal(const std::string& key, std::span<const char> bytes);
  // Rows and cols below 1 become 1. Errors: kNoSession, "failed to open pseudo-terminal: {0}".
  std::expected<void, std::string> resize_terminal(const std::string& key, std::uint16_t rows, std::uint16_t cols);
  // Ends the key's session when there is one.
  void close_terminal_session(const std::string& key);
  void end_all_terminal_sessions();
  std::size_t size() const;
  // The reader threads that have not finished, of sessions registered or not.
  std::size_t running_readers() const { return readers_->load(); }

 private:
  // Removes the key's entry when it is still `session`.
  void unregister(const std::string& key, const std::shared_ptr<TerminalSession>& session);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  // Shared with the detached readers, which may outlive the registry.
  std::shared_ptr<std::atomic<std::size_t>> readers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The text of one message.
std::string output_message(std::span<const char> bytes);
std::string exited_message();

}  // namespace tw2::terminal
