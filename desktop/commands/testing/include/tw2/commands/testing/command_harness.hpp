#pragma once
// A dispatcher with the command context over a temporary data folder and a
// real project database, for the command groups' tests. `call` invokes a
// command as the page does and waits for its one reply. Events are recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::commands::testing {

struct Reply {
  bool ok = false;
  nlohmann::json value;
  nlohmann::ordered_json sent;  // as the page reads it: the members in the order the command gave them
};

struct Event {
  std::string name;
  nlohmann::json payload;
  std::optional<std::string> window;
};

class CommandHarness {
  // Declared first, so that they outlive the context and the dispatcher: the
  // open projects' services, which those hold, still emit while they stop.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::mutex events_mutex_;
  std::condition_variable event_added_;
  std::vector<Event> events_;

 public:
  CommandHarness()
      : dispatcher_([this](std::function<void()> task) {
          std::lock_guard lock(threads_mutex_);
          threads_.emplace_back(std::move(task));
        }) {
    context.data_dir = dir.path() / "data";
    std::filesystem::create_directories(context.data_dir / "db");
    auto db = projects::ProjectDatabase::open(context.data_dir / "db" / "projects.db");
    EXPECT_TRUE(db);
    context.db = *db;
    context.emit = [this](const std::string& name, const nlohmann::json& payload, std::optional<std::string> window) {
      {
        std::lock_guard lock(events_mutex_);
        events_.push_back({name, payload, window});
      }
      event_added_.notify_all();
    };
    context.window_exists = [this](const std::string& label) {
      std::lock_guard lock(events_mutex_);
      return windows.contains(label);
    };
    context.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(task));
    };
    operations = operations::OperationRegistry::create(
        [this](const std::string& name, const nlohmann::json& payload) { context.emit(name, payload, std::nullopt); });
    context.operations = operations;
    for (auto kind : {dispatch::StateKind::AppState, dispatch::StateKind::VosselAuth, dispatch::StateKind::Telemetry,
                      dispatch::StateKind::LogBus})
      dispatcher_.manage(kind);
  }
  ~CommandHarness() { join(); }

  dispatch::Dispatcher& dispatcher() { return dispatcher_; }

  Reply call(std::string_view command, nlohmann::json payload = nlohmann::json::object(), std::string window = "main") {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    dispatch::Invoke invoke;
    invoke.command = std::string(command);
    invoke.payload = std::move(payload);
    invoke.window = std::move(window);
    invoke.reply = dispatch::IpcReply([&promise](bool ok, nlohmann::ordered_json value) {
      nlohmann::json sorted(value);
      promise.set_value({ok, std::move(sorted), std::move(value)});
    });
    EXPECT_TRUE(dispatcher_.dispatch_ipc_command(invoke)) << command;
    return future.get();
  }
  // The reply's value when it succeeded; fails the test otherwise.
  nlohmann::json ok(std::string_view command, nlohmann::json payload = nlohmann::json::object()) {
    auto r = call(command, std::move(payload));
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }
  // The error text; fails the test when the call succeeded.
  std::string error(std::string_view command, nlohmann::json payload = nlohmann::json::object()) {
    auto r = call(command, std::move(payload));
    EXPECT_FALSE(r.ok) << command << " succeeded: " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Whether an event of that name was emitted, waiting for it up to `limit`.
  bool wait_for_event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(events_mutex_);
    return event_added_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; });
    });
  }
  void join() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(threads_mutex_);
        if (threads_.empty()) return;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
  }

  tw2::testing::TempDir dir;
  CommandContext context;
  std::shared_ptr<operations::OperationRegistry> operations;
  std::set<std::string> windows{"main"};

 private:
  dispatch::Dispatcher dispatcher_;
};

}  // namespace tw2::commands::testing
