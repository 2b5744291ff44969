#pragma once
// A temporary folder with its own engine global folder, and calls through
// the public interface whose events are gathered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::client::test {

namespace fs = std::filesystem;

// What one call gave: its status and its events, in delivery order.
struct Ran {
  std::int32_t status = 0;
  std::vector<VosselEvent> events;

  const VosselCallResult& completion() const {
    static const VosselCallResult none{-99, std::string("no completion event"), {}};
    if (events.empty()) return none;
    const VosselCallResult* last = completion_of(events.back());
    return last ? *last : none;
  }
  std::string message() const { return completion().message.value_or(""); }
  std::size_t count(std::uint32_t kind) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const VosselEvent& e) { return e.kind == kind; }));
  }
  std::vector<std::uint32_t> kinds() const {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

struct ClientFixture : ::testing::Test {
  vossel::testing::TempDir dir;
  vossel::testing::EnvGuard env;

  ClientFixture() { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  // The status `run` gives a call that did not resolve in time.
  static constexpr std::int32_t kUnresolved = -98;

  // What a fixture adds to the report of a call that did not resolve (the
  // requests its host received, say).
  virtual std::string unresolved_notes() { return {}; }

  // Runs `start` with a gathering callback and waits for it, two minutes at
  // most. A call still unresolved then fails the test with the events it
  // sent so far and status kUnresolved; it is asked to stop and left behind
  // (its callback holds only the log's own state), so that a call waiting on
  // an answer that never comes ends this test instead of hanging the binary.
  // One function for every call's lambda (a template of it was compiled again
  // for each of the tests' calls).
  Ran run(const std::function<VosselCall(VosselEventCallback)>& start) {
    EventLog log;
    VosselCall call = start(log.callback());
    if (!call.wait_for(std::chrono::minutes(2))) {
      call.cancel();
      Ran stuck{kUnresolved, log.take()};
      std::string kinds;
      for (const auto kind : stuck.kinds()) kinds += " " + std::to_string(kind);
      ADD_FAILURE() << "the call did not resolve within two minutes; its events so far:" << kinds << "\n"
                    << unresolved_notes();
      return stuck;
    }
    Ran ran{call.wait(), log.take()};
    EXPECT_EQ(ran.status, ran.completion().status) << "the call's status is its completion's";
    return ran;
  }

  VosselGlobals local_globals(const fs::path& work) const {
    VosselGlobals globals = globals_for(work.string(), "tester");
    globals.local = 1;
    return globals;
  }

  // A new offline repository in `work`.
  void create_repository(const fs::path& work) {
    fs::create_directories(work);
    const Ran created = run([&](VosselEventCallback cb) {
      return repository::create(local_globals(work), repository::VosselRepositoryCreateArgs{}, cb);
    });
    ASSERT_EQ(created.status, 0) << created.message();
  }

  // Stages everything in `work` and commits it; the new revision (zero
  // after a failure, which is reported).
  std::array<std::uint8_t, 32> commit_everything(const fs::path& work, const std::string& message,
                                                 const VosselGlobals& globals) {
    const Ran staged = run([&](VosselEventCallback cb) {
      return file::stage(globals, file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    EXPECT_EQ(staged.status, 0) << staged.message();
    const Ran committed = run([&](VosselEventCallback cb) {
      return revision::commit(globals, revision::VosselRevisionCommitArgs{.message = message}, cb);
    });
    EXPECT_EQ(committed.status, 0) << committed.message();
    for (const auto& e : committed.events)
      if (auto stored = e.payload_as<RevisionCommittedEvent>()) return stored->revision;
    ADD_FAILURE() << "no event 161";
    return {};
  }
  std::array<std::uint8_t, 32> commit_everything(const fs::path& work, const std::string& message) {
    return commit_everything(work, message, local_globals(work));
  }
};

// The bytes of lower-case hexadecimal text (the form addresses print in).
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i)
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  return out;
}

inline std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace vossel::client::test
