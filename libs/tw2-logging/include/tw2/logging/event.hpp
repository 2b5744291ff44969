#pragma once
// Structured log events and the process-wide collector they go to.
//
// Any thread may emit. Without an installed collector an event costs one
// atomic load and goes nowhere. The log router installs the collector that
// writes the channel files and feeds the log bus; tests may install their own.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw2::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);

// A value that reaches the sinks as its rendered (debug) text rather than as a
// typed JSON value; the event's `message` is always one.
struct DebugText {
  std::string text;
};

using FieldValue = std::variant<double, std::int64_t, std::uint64_t, bool, std::string, DebugText>;

struct Field {
  std::string name;
  FieldValue value;
};

// One event. Fields keep the order the emitter gave them.
struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
};

// Receives every emitted event, on the emitting thread. Must be thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void collect(const Event& event) = 0;
};

// Installs the process-wide collector. Returns false (and installs nothing)
// when one is installed already.
bool install_collector(std::shared_ptr<Collector> collector);

// Removes `collector` when it is the installed one; otherwise does nothing.
// Events being delivered on other threads may still reach it once.
void uninstall_collector(const Collector* collector);

// Hands the event to the installed collector, if any.
void emit(const Event& event);

// Emits an event whose first field is `message` (as DebugText), followed by `fields`.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

// Verbose logging switch: published once by the log router at start, false before.
bool verbose_logging();
void set_verbose_logging(bool on);

}  // namespace tw2::logging
