#include "tw2/commands/cmd_log.hpp"

#include <atomic>
#include <exception>

#include "tw2/logging/event.hpp"
#include "tw2/logging/log_context.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::commands {
namespace {
std::atomic<std::uint64_t> entry_counter{0};
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// The "app" channel: the router sends the program's own targets there.
constexpr std::string_view kTarget = "app";
}  // namespace

std::string command_log_id(std::uint64_t n) {
  std::string id;
  for (int i = 0; i < 6; ++i) id.push_back(kAlphabet[(n >> (5 * i)) % 32]);
  return id;
}

std::string next_command_log_id() { return command_log_id(entry_counter.fetch_add(1)); }

dispatch::CommandResult with_command_log(std::string_view command, const std::function<dispatch::CommandResult()>& work) {
  using logging::Field;
  std::string id = next_command_log_id();
  auto started = std::chrono::steady_clock::now();
  std::string cmd(command);
  logging::Field start[] = {{"ev", std::string("start")}, {"id", id}, {"cmd", cmd}};
  logging::emit({logging::Level::Info, kTarget, start});
  dispatch::CommandResult result = std::unexpected(nlohmann::json(nullptr));
  {
    // Records written by the work name this entry as their parent.
    logging::LogOperationScope scope(id);
    // A body that throws (a reply that does not write as JSON, among others)
    // still ends its entry; the reply is the exception's text.
    try {
      result = work();
    } catch (const std::exception& e) {
      result = std::unexpected(nlohmann::json(std::string(e.what())));
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (result) {
    logging::Field end[] = {{"ev", std::string("end")}, {"id", id}, {"cmd", cmd}, {"duration_ms", ms},
                            {"outcome", std::string("ok")}};
    logging::emit({logging::Level::Info, kTarget, end});
  } else {
    const auto& e = result.error();
    // A structured error may quote a name that is not UTF-8: written with its
    // bad bytes replaced, the end record and the reply both survive it.
    std::string text = e.is_string() ? e.get<std::string>() : e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    logging::Field end[] = {{"ev", std::string("end")}, {"id", id}, {"cmd", cmd}, {"duration_ms", ms},
                            {"outcome", std::string("fail")}, {"error", logging::scrub_text(text)}};
    logging::emit({logging::Level::Warn, kTarget, end});
  }
  return result;
}

}  // namespace tw2::commands
