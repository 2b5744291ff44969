/*
 * Runs the prompt commands against a real broker, with questions asked on separate threads because
 * asking blocks until an answer arrives. Each blocking test follows one order: start the question,
 * wait until it is pending and its event is out, settle it by command, cancellation or
 * abandonment, then read the future. The last two tests need no waiting question and compare exact
 * error texts and exact JSON text.
 */
#include "tw2/commands/prompts/prompt_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tw2/commands/prompt_forwarding.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class PromptCommands : public ::testing::Test {
 protected:
  // The project gets a forwarder before it enters the registry, so a question asked through its
  // broker reaches the harness as an event. The fixture keeps the same broker pointer that the
  // command finds through the registry, which lets a test ask directly and answer by command.
  void SetUp() override {
    install_prompt_commands(h.dispatcher(), h.context);
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->prompts->set_forwarder(make_prompt_forwarder(h.context, id));
    broker = p->prompts;
    h.context.registry->replace(p);
  }
  // Waits until the broker has `n` questions pending and `n` prompts went out.
  void await_pending(std::size_t n) {
    while (broker->pending_count() != n) std::this_thread::yield();
    while (prompt_events() < delivered + n) std::this_thread::yield();
    // Events pile up over a test, so the total already seen is carried along. On a second call
    // with n = 1 the wait is for two events, not for the first one again.
    delivered += n;
  }
  std::size_t prompt_events() {
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise, so other events do not disturb the count.
    for (auto& e : h.events()) count += e.name == "vcs://prompt";
    return count;
  }
  std::size_t delivered = 0;
  testing::CommandHarness h;
  std::string id;
  std::shared_ptr<PromptBroker> broker;
};

TEST_F(PromptCommands, AnOperationWaitsForTheAnswerByItsId) {
  auto answer = std::async(std::launch::async, [&] {
    return broker->ask(prompts::Confirm{"Push?", "Really", std::nullopt}, "main", vcs::CancellationToken());
  });
  await_pending(1);
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "vcs://prompt");
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].payload["origin"], "main");
  EXPECT_EQ(events[0].payload["projectId"], id);
  // The confirm label was passed as nullopt, and an absent label leaves its key out instead of
  // writing null.
  EXPECT_FALSE(events[0].payload["prompt"].contains("confirmLabel"));
  std::uint64_t qid = events[0].payload["id"];
  // Response words are case sensitive. The rejected word leaves the question pending, which is why
  // the next call can still answer it.
  EXPECT_EQ(h.error("respond_to_prompt", {{"projectId", id}, {"id", qid}, {"response", "Continue"}}),
            "unknown prompt response: Continue");
  EXPECT_TRUE(h.ok("respond_to_prompt", {{"projectId", id}, {"id", qid}, {"response", "continue"}}).is_null());
  EXPECT_EQ(answer.get(), PromptResponse::Continue);
  // The question is settled by now; a second answer, even a different one, is accepted without an
  // error.
  EXPECT_TRUE(h.ok("respond_to_prompt", {{"projectId", id}, {"id", qid}, {"response", "abort"}}).is_null());
}

TEST_F(PromptCommands, CancelledOrWindowlessQuestionsAreAnsweredAbort) {
  vcs::CancellationToken cancel;
  auto cancelled = std::async(std::launch::async, [&] {
    return broker->ask(prompts::PushRejected{"t", "d"}, std::nullopt, cancel);
  });
  await_pending(1);
  cancel.cancel();
  EXPECT_EQ(cancelled.get(), PromptResponse::Abort);
  // Cancelling must also take the question off the pending list, or the next wait for one pending
  // question would count it.
  EXPECT_EQ(broker->pending_count(), 0u);
  auto orphan = std::async(std::launch::async, [&] {
    return broker->ask(prompts::PushRejected{"t", "d"}, "second", vcs::CancellationToken());
  });
  await_pending(1);
  // The window is unknown: the question goes to every window, without "origin".
  EXPECT_FALSE(h.events().back().window);
  EXPECT_FALSE(h.events().back().payload.contains("origin"));
  // The broker still knows the asking window by name although the event carried none, so
  // abandoning by that name ends the wait.
  abandon_window_prompts(h.context, "second");
  EXPECT_EQ(orphan.get(), PromptResponse::Abort);
  // A closed project answers what was still asked.
  auto closing = std::async(std::launch::async, [&] {
    return broker->ask(prompts::PushRejected{"t", "d"}, std::nullopt, vcs::CancellationToken());
  });
  await_pending(1);
  broker->abandon_all();
  EXPECT_EQ(closing.get(), PromptResponse::Abort);
  // This broker has no forwarder, so nobody could ever answer. The call runs on the test's own
  // thread and would hang if it waited instead of returning Abort.
  PromptBroker unheard;
  EXPECT_EQ(unheard.ask(prompts::PushRejected{"t", "d"}, std::nullopt, vcs::CancellationToken()), PromptResponse::Abort);
}

TEST_F(PromptCommands, ArgumentErrors) {
  auto other = vcs::new_uuid_v4();
  // The last case also carries a bad response word, yet expects the project error, which pins the
  // order of the checks.
  struct Case { json payload; std::string error; };
  for (const auto& c : std::vector<Case>{
           {{{"projectId", id}, {"id", -1}, {"response", "abort"}},
            "invalid args `id` for command `respond_to_prompt`: invalid value: integer `-1`, expected u64"},
           // The first bad argument is the one reported, a later missing one aside.
           {{{"projectId", id}, {"id", -1}},
            "invalid args `id` for command `respond_to_prompt`: invalid value: integer `-1`, expected u64"},
           {{{"projectId", id}, {"id", 1.5}, {"response", "abort"}},
            "invalid args `id` for command `respond_to_prompt`: invalid type: floating point `1.5`, expected u64"},
           {{{"projectId", other}, {"id", 0}, {"response", "nope"}}, "project " + other + " is not open"}})
    EXPECT_EQ(h.error("respond_to_prompt", c.payload), c.error);
  // No question was asked here, so id 0 matches nothing, and the valid call still succeeds.
  EXPECT_TRUE(h.ok("respond_to_prompt", {{"projectId", id}, {"id", 0}, {"response", "bringChanges"}}).is_null());
}

TEST(VcsPromptJson, VariantsWriteTheirKeysInOrder) {
  struct Case { VcsPrompt prompt; std::string json; };
  // The minimal value leaves its optional counts and its submodule list empty, and those keys
  // vanish from the text; the full one shows where they belong. A missing commit inside a
  // submodule is written as null instead.
  prompts::RevertConfirm minimal{"t", "d", {}, {}, {}, {}, false};
  prompts::RevertConfirm full{"t", "d", 2, {}, 1, {{"lib", "lib", "reset", std::nullopt}}, true};
  for (const auto& c : std::vector<Case>{
           {prompts::Confirm{"t", "d", "Go"}, R"({"type":"confirm","title":"t","description":"d","confirmLabel":"Go"})"},
           {minimal, R"({"type":"revertConfirm","title":"t","description":"d","onlySubmodules":false})"},
           {full, R"({"type":"revertConfirm","title":"t","description":"d","revertCount":2,"submoduleCount":1,"submodules":[{"path":"lib","name":"lib","action":"reset","commit":null}],"onlySubmodules":true})"},
           {prompts::FileSizeWarning{"t", "d", {{"big\xff.psd", 7}}, 1},
            "{\"type\":\"fileSizeWarning\",\"title\":\"t\",\"description\":\"d\",\"files\":[[\"big\xEF\xBF\xBD.psd\",7]],\"total_count\":1}"},
           {prompts::UnsavedFiles{"t", "d", {"a"}}, R"({"type":"unsavedFiles","title":"t","description":"d","paths":["a"]})"},
           {prompts::DirtyWorkingCopy{"t", "d", 3, std::nullopt}, R"({"type":"dirtyWorkingCopy","title":"t","description":"d","changedCount":3})"},
           {prompts::CredentialRequired{"t", "d", "https://h"}, R"({"type":"credentialRequired","title":"t","description":"d","url":"https://h"})"}})
    EXPECT_EQ(vcs_prompt_json(c.prompt).dump(), c.json);
}

}  // namespace
}  // namespace tw2::commands
