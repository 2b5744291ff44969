/*
 * Questions from worker threads travel through a broker to a receiver, and the answers travel back
 * by id. A call to ask blocks until it is answered, cancelled or abandoned, so the tests run it on
 * a thread of its own while the main thread plays the user. A question must be pending before it
 * can be answered, which is why the tests receive it or wait for the count first. Further tests
 * fix the JSON form of each prompt and the forwarding to windows.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tw2/git_service/prompt_broker.hpp"
#include "tw2/git_service/state_publication.hpp"

namespace tw2::git_service {
namespace {

prompts::Confirm confirm(std::string title = "t") { return {std::move(title), "d", std::nullopt}; }

// Waits until `broker` holds `n` pending questions (they are pending before
// they are sent, so this never misses one).
void wait_pending(const PromptBroker& broker, std::size_t n) {
  while (broker.pending_count() != n) std::this_thread::yield();
}

TEST(PromptBroker, IdsStartAtOneAndAnswersResumeTheAsker) {
  auto [broker, receiver] = new_prompt_broker();
  vcs::CancellationToken cancel;
  // The async policy is needed: a deferred call would not start before get(), and the receive
  // below would wait for a question nobody asks. The asker holds its own copy of the broker
  // pointer.
  auto first = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), "main", cancel); });
  auto envelope = receiver.receive();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->id, 1u);
  EXPECT_EQ(envelope->origin, "main");
  prompt_broker_respond(*broker, 1, PromptResponse::BringChanges);
  prompt_broker_respond(*broker, 1, PromptResponse::Abort);  // answered already: ignored
  EXPECT_EQ(first.get(), PromptResponse::BringChanges);
  auto second = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), std::nullopt, cancel); });
  // Numbering goes on after an answer; the id 1 is not used again.
  EXPECT_EQ(receiver.receive()->id, 2u);
  broker->respond(2, PromptResponse::Continue);
  EXPECT_EQ(second.get(), PromptResponse::Continue);
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(PromptBroker, LostQuestionsAreAborted) {
  // No receiver: closed outbox.
  PromptBroker unheard;
  // Nobody can hear this question, so it returns Abort at once instead of blocking the calling
  // thread.
  EXPECT_EQ(unheard.ask(confirm(), std::nullopt, vcs::CancellationToken()), PromptResponse::Abort);
  EXPECT_EQ(unheard.pending_count(), 0u);

  auto [broker, receiver] = new_prompt_broker();
  // Cancelled while waiting for the answer.
  vcs::CancellationToken cancel;
  auto asked = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), std::nullopt, cancel); });
  // Taking the question out first makes sure the asker has got past sending, so the cancellation
  // meets it while it waits for the answer.
  ASSERT_TRUE(receiver.receive());
  cancel.cancel();
  EXPECT_EQ(asked.get(), PromptResponse::Abort);
  EXPECT_EQ(broker->pending_count(), 0u);

  // A window's questions only; one without origin stays.
  vcs::CancellationToken keep;
  auto from_a = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), "a", keep); });
  auto from_b = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), "b", keep); });
  auto nowhere = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), std::nullopt, keep); });
  // All three must be pending before the window is closed, or a late question from "a" would miss
  // the abort and wait on. Their ids depend on which thread comes first, so the test goes by
  // origin.
  wait_pending(*broker, 3);
  prompt_broker_abort_for_window(*broker, "a");
  EXPECT_EQ(from_a.get(), PromptResponse::Abort);
  EXPECT_EQ(broker->pending_count(), 2u);
  broker->abandon_all();
  EXPECT_EQ(from_b.get(), PromptResponse::Abort);
  EXPECT_EQ(nowhere.get(), PromptResponse::Abort);
}

TEST(PromptBroker, AFullOutboxStillHonoursCancellation) {
  auto [broker, receiver] = new_prompt_broker();
  vcs::CancellationToken cancel;
  std::vector<std::future<PromptResponse>> asks;
  // One question more than the outbox has slots. The receiver is kept alive but not read, so no
  // slot becomes free.
  for (std::size_t i = 0; i < kPromptOutboxSlots + 1; ++i)
    asks.push_back(std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), std::nullopt, cancel); }));
  // The count includes the question that found no slot, because a question is registered before it
  // is sent.
  wait_pending(*broker, kPromptOutboxSlots + 1);
  cancel.cancel();  // the 17th waits for a slot: it must end too
  for (auto& a : asks) EXPECT_EQ(a.get(), PromptResponse::Abort);
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(PromptBroker, ClosingTheReceiverAbortsLaterQuestions) {
  // Kept as one object instead of being split into names, so that the receiver can be moved into
  // the inner block and destroyed at its end while the broker lives on.
  auto channel = new_prompt_broker();
  { PromptReceiver gone = std::move(channel.receiver); }
  EXPECT_EQ(channel.broker->ask(confirm(), std::nullopt, vcs::CancellationToken()), PromptResponse::Abort);
}

TEST(PromptJson, KindsSerialiseWithTheirKeysInOrder) {
  // The dumped text is compared, so the order of the keys counts too. A missing label leaves its
  // key out altogether.
  EXPECT_EQ(vcs_prompt_json(confirm()).dump(), R"({"type":"confirm","title":"t","description":"d"})");
  EXPECT_EQ(vcs_prompt_json(prompts::Confirm{"t", "d", "Go"}).dump(),
            R"({"type":"confirm","title":"t","description":"d","confirmLabel":"Go"})");
  EXPECT_EQ(vcs_prompt_json(prompts::RevertConfirm{"t", "d", {}, {}, {}, {}, false}).dump(),
            R"({"type":"revertConfirm","title":"t","description":"d","onlySubmodules":false})");
  // Of the three optional counts the middle one is unset and its key disappears. Inside a
  // submodule row, however, a missing commit is written as null.
  prompts::RevertConfirm revert{"t", "d", 2, std::nullopt, 1, {{"s", "S", "reset", std::nullopt}}, true};
  EXPECT_EQ(vcs_prompt_json(revert).dump(),
            R"({"type":"revertConfirm","title":"t","description":"d","revertCount":2,"submoduleCount":1,)"
            R"("submodules":[{"path":"s","name":"S","action":"reset","commit":null}],"onlySubmodules":true})");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. Each file
  // becomes a pair of path and size.
  EXPECT_EQ(vcs_prompt_json(prompts::FileSizeWarning{"t", "d", {{"a", 10}, {"b\xff", 20}}, 2}).dump(),
            "{\"type\":\"fileSizeWarning\",\"title\":\"t\",\"description\":\"d\",\"files\":[[\"a\",10],"
            "[\"b\xEF\xBF\xBD\",20]],\"total_count\":2}");
  EXPECT_EQ(vcs_prompt_json(prompts::DirtyWorkingCopy{"t", "d", 3, std::nullopt}).dump(),
            R"({"type":"dirtyWorkingCopy","title":"t","description":"d","changedCount":3})");
  EXPECT_EQ(vcs_prompt_json(prompts::CredentialRequired{"t", "d", "u"})["url"], "u");
  EXPECT_EQ(vcs_prompt_json(prompts::UnsavedFiles{"t", "d", {"p"}})["paths"][0], "p");
  EXPECT_EQ(vcs_prompt_json(prompts::PushRejected{"t", "d"})["type"], "pushRejected");
  for (const char* word : {"continue", "abort", "bringChanges"})
    EXPECT_EQ(prompt_response_text(*parse_prompt_response(word)), word);
  // The words are matched with exact case; other spellings give no response.
  EXPECT_FALSE(parse_prompt_response("Continue"));
  EXPECT_FALSE(parse_prompt_response("bringchanges"));
}

TEST(PromptForwarding, EmitsToTheOriginWindowWhenItExistsElseToAll) {
  auto [broker, receiver] = new_prompt_broker();
  std::vector<std::pair<nlohmann::json, std::optional<std::string>>> emitted;
  // The sink consists of two callbacks, one that emits and one that tells whether a window exists.
  // Here "main" is the only window.
  AppEventSink app{[&](const std::string& event, const nlohmann::json& payload, std::optional<std::string> window) {
                     EXPECT_EQ(event, "vcs://prompt");
                     emitted.emplace_back(payload, std::move(window));
                   },
                   [](const std::string& window) { return window == "main"; }};
  // The receiver is moved into the thread, which owns it from then on. The lambda is mutable
  // because the forwarding call works on that captured receiver.
  std::thread forwarding([&, r = std::move(receiver)]() mutable {
    forward_prompts_to_webview(r, "123e4567-e89b-12d3-a456-426614174000", app);
  });
  vcs::CancellationToken cancel;
  auto to_main = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), "main", cancel); });
  // An answer to an id that is not yet pending would be lost, and the asker would wait without
  // end.
  wait_pending(*broker, 1);
  broker->respond(1, PromptResponse::Continue);
  EXPECT_EQ(to_main.get(), PromptResponse::Continue);
  auto closed = std::async(std::launch::async, [&, b = broker] { return b->ask(confirm(), "closed", cancel); });
  wait_pending(*broker, 1);
  broker->respond(2, PromptResponse::Abort);
  EXPECT_EQ(closed.get(), PromptResponse::Abort);
  broker.reset();  // the last sender goes: the task ends
  // Joining comes before any look at `emitted`, which the forwarding thread fills without a lock.
  forwarding.join();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].second, "main");
  EXPECT_EQ(emitted[0].first["origin"], "main");
  EXPECT_EQ(emitted[0].first["id"], 1);
  EXPECT_EQ(emitted[0].first["projectId"], "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(emitted[0].first["prompt"]["type"], "confirm");
  // The window "closed" does not exist, so the event goes out without a target and its payload has
  // no origin key either.
  EXPECT_FALSE(emitted[1].second);
  EXPECT_FALSE(emitted[1].first.contains("origin"));
}

}  // namespace
}  // namespace tw2::git_service
