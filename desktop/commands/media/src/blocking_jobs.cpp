/*
 * Lets a command body block without holding up the dispatcher: set_blocking_body wraps it in a
 * deferred body, run_blocking passes each call to the state's spawner, and the result or caught
 * exception goes out through finish.
 */
#include "tw2/commands/media/blocking_jobs.hpp"

namespace tw2::commands::media {

void run_blocking(const MediaState& state, std::function<void()> job) {
  // Without a spawner the job runs inline and has ended when this returns.
  if (state.spawn_blocking) state.spawn_blocking(std::move(job));
  else job();
}

void set_blocking_body(dispatch::Dispatcher& dispatcher, std::string_view name, std::shared_ptr<MediaState> state,
                       dispatch::Body body) {
  // Held by shared pointer, so each call's job keeps the body alive without copying it.
  auto shared_body = std::make_shared<const dispatch::Body>(std::move(body));
  dispatcher.set_deferred_body(name, [state, shared_body](const dispatch::CommandArgs& args, dispatch::Finish finish) {
    run_blocking(*state, [shared_body, args, finish = std::move(finish)] {
      // Only the body is guarded: a finish that threw must not be called again.
      dispatch::CommandResult result;
      try {
        result = (*shared_body)(args);
      } catch (const std::exception& e) {
        result = std::unexpected(nlohmann::json(e.what()));
      } catch (...) {
        result = std::unexpected(nlohmann::json("the command failed with an unknown error"));
      }
      finish(std::move(result));
    });
  });
}

}  // namespace tw2::commands::media
