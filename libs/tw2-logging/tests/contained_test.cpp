/*
 * Checks that run_contained returns true for a callback that finishes, and that it turns a thrown
 * exception into false plus one error event. A collector installed for the whole process records
 * the events while three callbacks run, and the test inspects its copies after removing it.
 */
#include "tw2/logging/contained.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "tw2/logging/event.hpp"

namespace tw2::logging {
namespace {

// Events own nothing: the collector keeps copies.
struct Owned {
  Level level;
  std::string target;
  std::vector<Field> fields;
};

// collect may be called from whichever thread logs, so the list is guarded.
struct Captured : Collector {
  std::mutex mutex;
  std::vector<Owned> events;
  void collect(const Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back({event.level, std::string(event.target), {event.fields.begin(), event.fields.end()}});
  }
};

// Gives an empty string for values that are not text, so a field of the wrong type fails the
// comparison.
std::string text_of(const Field& f) {
  if (auto* s = std::get_if<std::string>(&f.value)) return *s;
  if (auto* d = std::get_if<DebugText>(&f.value)) return d->text;
  return {};
}

TEST(RunContained, AThrowingCallbackIsLoggedAndStopsThere) {
  auto captured = std::make_shared<Captured>();
  ASSERT_TRUE(install_collector(captured));
  int ran = 0;
  const bool returned = run_contained("quiet", [&] { ++ran; });
  const bool threw = run_contained("loud", [] { throw std::runtime_error("boom"); });
  // An int has no what(), so the event must carry the fixed text instead.
  const bool odd = run_contained("odd", [] { throw 7; });
  // Removed before the checks, so a failing ASSERT cannot leave this collector installed for later
  // tests.
  uninstall_collector(captured.get());

  EXPECT_TRUE(returned);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(odd);
  ASSERT_EQ(captured->events.size(), 2u) << "the callback that returned logs nothing";
  const struct {
    const char* callback;
    const char* error;
  } expected[] = {{"loud", "boom"}, {"odd", "an exception that is not a std::exception"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Owned& e = captured->events[i];
    EXPECT_EQ(e.level, Level::Error);
    EXPECT_EQ(e.target, "app");
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(text_of(e.fields[0]), "a main-loop callback failed");
    EXPECT_EQ(e.fields[1].name, "callback");
    EXPECT_EQ(text_of(e.fields[1]), expected[i].callback);
    EXPECT_EQ(text_of(e.fields[2]), expected[i].error);
  }
}

}  // namespace
}  // namespace tw2::logging
