/*
 * Exercises how a filesystem operation is started, used and finished with the native, SWFS and
 * invalid providers. A start yields a shared handle with the root, the dry-run flag and the
 * records gathered during the work; a finish marks it finalized, which can happen once, and
 * `run_filesystem_operation` puts a body between the two. The coroutines are run to their result
 * with `run_await`, so the handle's state can be read straight afterwards. The SWFS expectations
 * are the errors given on platforms other than x86-64 Windows, so those tests hold only there.
 */
#include "vossel/working_copy/fs/filesystem_provider.hpp"

#include <gtest/gtest.h>

#include "revision_test_support.hpp"
#include "vossel/working_copy/fs/invalid_filesystem_provider.hpp"
#include "vossel/working_copy/fs/swfs/filesystem.hpp"
#include "vossel/storage/call_statistics.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::working_copy::test {
namespace {

using error_set::FilesystemProviderError;
using error_set::StageError;

std::string last_context(const StageError& error) {
  // The last frame is the context added last, so it names the outermost step that failed. A trace
  // without frames, or a last frame without context, gives an empty string, which keeps both
  // dereferences valid.
  const auto& frames = error.trace().locations;
  return frames.empty() || !frames.back().context ? std::string() : *frames.back().context;
}

std::shared_ptr<const FilesystemProvider> swfs_provider() {
  return std::make_shared<SwfsFilesystemProvider>("/mnt/instance", std::make_shared<SwfsFileSystem>(7));
}

TEST(FilesystemProvider, NativeStartNeverFailsAndTakesItsRoot) {
  // Neither root is created by the test, and the empty one is accepted as well: a start stores the
  // path as given.
  for (const char* root : {"/work/copy", ""}) {
    OsFilesystemProvider provider(root);
    auto started = run_await(start_filesystem_operation(provider));
    ASSERT_TRUE(started.has_value()) << root;
    const FilesystemOperation& op = **started;
    ASSERT_TRUE(std::holds_alternative<NativeRoot>(op.root));
    EXPECT_EQ(std::get<NativeRoot>(op.root).root_path, root);
    EXPECT_FALSE(op.dry_run);
    EXPECT_FALSE(op.finalized.load());
    EXPECT_FALSE(op.modified.load());
    // With the largest 64-bit value as the limit, practically no modification time is held back
    // from the queue.
    EXPECT_EQ(op.modified_time_records.limit(), std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(FilesystemProvider, DryRunComesFromTheCallsContext) {
  auto context = std::make_shared<storage::ExecutionContext>();
  context->dry_run = true;
  OsFilesystemProvider provider("/work/copy");
  // Dry run is not an argument of the start or of the provider; the start reads it from the
  // context that is current while it runs, so the context must wrap the start itself.
  auto started = run_await(storage::carry_detail::run_with_context<StartedOperation>(
      context, start_filesystem_operation(provider)));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE((*started)->dry_run);
}

TEST(FilesystemProvider, SwfsAndInvalidProvidersStartNothing) {
  // The temporary provider lives until the end of this full expression, which includes the wait in
  // `run_await`, so the reference passed to the start stays valid while the coroutine runs.
  auto swfs = run_await(start_filesystem_operation(*swfs_provider()));
  ASSERT_FALSE(swfs.has_value());
  EXPECT_EQ(swfs.error().display(), "Freezing SWFS file system: SWFS is only available on x86-64 Windows");
  // One frame comes from the place where the error arose and one from the added context. The
  // display text puts the context first, then ": " and the original message.
  ASSERT_EQ(swfs.error().trace().locations.size(), 2u);
  EXPECT_EQ(*swfs.error().trace().locations.back().context, "Freezing SWFS file system");

  InvalidFilesystemProvider invalid;
  auto refused = run_await(start_filesystem_operation(invalid));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Attempting a filesystem operation on an invalid filesystem provider");
}

TEST(FilesystemProvider, SlotDefaults) {
  // The order matters below: index 0 is the native provider, which can clone, while 1 and 2 are
  // the two that cannot.
  const std::shared_ptr<const FilesystemProvider> providers[] = {
      std::make_shared<OsFilesystemProvider>("/x"), swfs_provider(), std::make_shared<InvalidFilesystemProvider>()};
  for (const auto& provider : providers) {
    EXPECT_FALSE(provider->holds_whole_revisions());
    EXPECT_TRUE(run_await(provider->noop_hook()).has_value());
  }
  for (const auto& provider : {providers[1], providers[2]}) {
    auto clone = run_await(provider->clone_instance_directory(CloneRequest{}, CloneProbe{}));
    ASSERT_FALSE(clone.has_value());
    EXPECT_EQ(clone.error().display(), "cloning an instance with this filesystem provider");
  }
  // Reduces a probe result to one string. A failed probe and a probe with another answer both give
  // "(not refused)", so a mismatch shows as readable text and does not dereference an absent
  // value.
  const auto refused_message = [](const std::expected<CloneProbe, error_set::FilesystemProviderError>& probe) {
    const auto* refused = probe ? std::get_if<CloneProbeRefused>(&*probe) : nullptr;
    return refused ? refused->message : std::string("(not refused)");
  };
  InvalidFilesystemProvider invalid;
  // A refusal is a successful probe result that carries a message, not an error. It becomes an
  // error only when it is handed to a clone, as in the native case below.
  EXPECT_EQ(refused_message(run_await(invalid.probe_instance_clone(CloneRequest{}))),
            "this filesystem provider cannot clone instances");
  EXPECT_EQ(refused_message(run_await(swfs_provider()->probe_instance_clone(CloneRequest{}))),
            "this virtual filesystem provider can't clone instances");
  // The native provider clones through the native clone, which stops at a refused probe.
  auto native = run_await(providers[0]->clone_instance_directory(CloneRequest{}, CloneProbeRefused{"not here"}));
  ASSERT_FALSE(native.has_value());
  EXPECT_EQ(native.error().display(), "not here");
}

TEST(FilesystemProvider, FinishingTwiceFails) {
  auto op = FilesystemOperation::native("/x");
  EXPECT_TRUE(run_await(finish_filesystem_operation(op)).has_value());
  // The first finish set `finalized`, and that flag is what turns the second one away; the refusal
  // leaves the flag set.
  auto again = run_await(finish_filesystem_operation(op));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Operation already finalized");
  EXPECT_TRUE(op->finalized.load());
}

TEST(FilesystemProvider, FinishingAVirtualRootThawsAndEmptiesTheTouchedPaths) {
  auto op = std::make_shared<FilesystemOperation>(VirtualRoot{"/m", "/m", std::make_shared<SwfsFileSystem>(1)}, false);
  record_touched_path(*op, VosselPath::from_display("a/b"));
  auto finished = run_await(finish_filesystem_operation(op));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().display(), "Thawing SWFS file system: SWFS is only available on x86-64 Windows");
  EXPECT_EQ(*finished.error().trace().locations.back().context, "Thawing SWFS file system");
  // The thaw failed, yet the handle is finalized and its touched paths are emptied. A failed thaw
  // therefore uses up the handle's one finish.
  EXPECT_TRUE(op->finalized.load());
  EXPECT_EQ(std::get<VirtualRoot>(op->root).touched_paths->size(), 0u);
}

using Body = std::function<asio::awaitable<std::expected<int, StageError>>(std::shared_ptr<FilesystemOperation>)>;

TEST(RunFilesystemOperation, BracketsTheBodyAndKeepsItsError) {
  auto provider = std::make_shared<OsFilesystemProvider>("/x");
  std::shared_ptr<FilesystemOperation> seen;
  // A coroutine lambda reaches its captures through the closure object, so the closure must
  // outlive the coroutine. Keeping it in a local `Body` ensures that until `run_await` returns.
  Body ok = [&](std::shared_ptr<FilesystemOperation> op) -> asio::awaitable<std::expected<int, StageError>> {
    // Keeping a reference to the handle lets the test look at its state after the bracket has
    // finished it.
    seen = op;
    co_return 5;
  };
  auto result = run_await(run_filesystem_operation(provider, ok));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->finalized.load()) << "finished after the body";

  // A body that finishes the handle itself makes the bracket's finish fail:
  // its own error wins when it failed, the finish error when it succeeded.
  Body finishes_then_fails = [](std::shared_ptr<FilesystemOperation> op)
      -> asio::awaitable<std::expected<int, StageError>> {
    (void)co_await finish_filesystem_operation(op);
    co_return std::unexpected(StageError::internal("body failed"));
  };
  auto body_error = run_await(run_filesystem_operation(provider, finishes_then_fails));
  ASSERT_FALSE(body_error.has_value());
  EXPECT_EQ(body_error.error().display(), "body failed");

  Body finishes_then_succeeds = [](std::shared_ptr<FilesystemOperation> op)
      -> asio::awaitable<std::expected<int, StageError>> {
    (void)co_await finish_filesystem_operation(op);
    co_return 1;
  };
  auto finish_error = run_await(run_filesystem_operation(provider, finishes_then_succeeds));
  ASSERT_FALSE(finish_error.has_value());
  // The body's value 1 is dropped in favour of this error: a result counts only when the finish
  // succeeds too. The bracket adds its own context in front of the finish error.
  EXPECT_EQ(finish_error.error().display(), "Failed to finish filesystem operation: Operation already finalized");
  EXPECT_EQ(last_context(finish_error.error()), "Failed to finish filesystem operation");
}

TEST(RunFilesystemOperation, AFailedStartNeverRunsTheBody) {
  // Captured by reference, so it would turn true if the body ran even once; the error alone could
  // not show that.
  bool ran = false;
  Body body = [&](std::shared_ptr<FilesystemOperation>) -> asio::awaitable<std::expected<int, StageError>> {
    ran = true;
    co_return 1;
  };
  auto result = run_await(run_filesystem_operation(std::make_shared<InvalidFilesystemProvider>(), body));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(ran);
  // The bracket wraps the provider's refusal in its own context, so the outermost frame tells a
  // failed start from a failed finish.
  EXPECT_EQ(last_context(result.error()), "Failed to start filesystem operation");
}

TEST(RunFilesystemOperation, SendsTheStoreCountersIncreaseOnceWhenItFinishes) {
  storage::EventChannel channel = storage::make_event_channel();
  auto context = std::make_shared<storage::ExecutionContext>();
  context->event_sender = channel.handle();
  // Empties the channel as it reads: messages of other kinds are dropped, and a second call sees
  // only what was sent since the first. The checks below rely on this to separate the time before
  // the finish from the time after it.
  auto statistics_events = [&] {
    std::vector<storage::CallStatisticsEvent> out;
    while (auto message = channel.receiver.try_receive())
      if (auto p = message->event.payload_as<storage::CallStatisticsEvent>(); p && message->event.kind == 231)
        out.push_back(*p);
    return out;
  };
  constexpr auto kPayloads = static_cast<std::size_t>(storage::CallCounter::Payloads);
  constexpr auto kBytesRead = static_cast<std::size_t>(storage::CallCounter::BytesRead);
  auto provider = std::make_shared<OsFilesystemProvider>("/x");
  // Starts as true so that the check below also fails if the body never runs and never assigns it.
  bool sent_before_finish = true;
  Body body = [&](std::shared_ptr<FilesystemOperation>) -> asio::awaitable<std::expected<int, StageError>> {
    storage::engine_statistics().add(storage::CallCounter::Payloads, 2);
    storage::engine_statistics().add(storage::CallCounter::BytesRead, 300);
    sent_before_finish = !statistics_events().empty();
    co_return 1;
  };
  // The context has to surround the whole bracket, because its event sender is where the finish
  // delivers the statistics.
  auto result = run_await(storage::carry_detail::run_with_context<std::expected<int, StageError>>(
      context, run_filesystem_operation(provider, body)));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(sent_before_finish);
  const auto seen = statistics_events();
  ASSERT_EQ(seen.size(), 1u);
  // The counters belong to the engine, not to this operation, so the event must hold the growth
  // since the start: exactly 2 and 300, whatever was counted earlier. A counter the body leaves
  // alone reports 0.
  EXPECT_EQ(seen[0].counters[kPayloads], 2u);
  EXPECT_EQ(seen[0].counters[kBytesRead], 300u);
  EXPECT_EQ(seen[0].counters[static_cast<std::size_t>(storage::CallCounter::FilesAdded)], 0u);

  // A handle made without a provider holds no scope and sends nothing.
  auto direct = FilesystemOperation::native("/x");
  auto finished = run_await(storage::carry_detail::run_with_context<ProviderResultVoid>(
      context, finish_filesystem_operation(direct)));
  EXPECT_TRUE(finished.has_value());
  EXPECT_TRUE(statistics_events().empty());
}

TEST(TouchedPaths, EqualPathsAreOneEntryAndTheEmptyPathNone) {
  // Recording a touched path works without a virtual file system behind the root: the set exists
  // even though that pointer is null.
  FilesystemOperation op(VirtualRoot{"/m", "/m", nullptr}, false);
  record_touched_path(op, VosselPath::from_display("a/b"));
  record_touched_path(op, VosselPath::from_display("a/b"));
  record_touched_path(op, VosselPath::from_display(""));
  record_touched_path(op, VosselPath::from_display("c"));
  const auto& touched = *std::get<VirtualRoot>(op.root).touched_paths;
  // Four calls leave two entries: the repeated "a/b" merges with the first, and the empty path is
  // skipped.
  EXPECT_EQ(touched.size(), 2u);
  EXPECT_TRUE(touched.contains("a/b"));
  EXPECT_TRUE(touched.contains("c"));
}

TEST(ModifiedTimeRecords, QueuesByKeyFormBelowTheLimit) {
  const VosselPath path = VosselPath::from_display("dir/file.txt");
  ModifiedTimeKeyForm form;
  form.repository_id.fill(9);
  // The key depends on the repository id as well as the path, so the same path gives another key
  // under an all-zero id. The short and bucket-file keys below are compared with that unscoped
  // key.
  const ModifiedTimeKey full = modified_time_record_key(form.repository_id, "dir/file.txt");
  const ModifiedTimeKey unscoped = modified_time_record_key({}, "dir/file.txt");
  EXPECT_NE(full, unscoped);

  ModifiedTimeRecords records;
  queue_modified_time_record(records, form, path, 1234);
  auto queued = records.take_full();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, full);
  EXPECT_EQ(queued[0].second, 1234u);
  EXPECT_TRUE(records.take_short().empty());
  auto bucket_file = records.take_bucket_file();
  ASSERT_EQ(bucket_file.size(), 1u) << "the bucket files learn a full key's time too";
  // `std::equal` runs over the length of the stored key, so this checks it against the leading
  // bytes of the unscoped key.
  EXPECT_TRUE(std::equal(bucket_file[0].first.begin(), bucket_file[0].first.end(), unscoped.begin()));
  EXPECT_EQ(bucket_file[0].second, 1234u);

  // This form queues a short key and also lists the full key in the combined set, while the
  // default form above left the short queue empty.
  form.form = ModifiedTimeKeyForm::Form::ShortAndFull;
  queue_modified_time_record(records, form, path, 99);
  auto short_keys = records.take_short();
  ASSERT_EQ(short_keys.size(), 1u);
  EXPECT_TRUE(std::equal(short_keys[0].first.begin(), short_keys[0].first.end(), unscoped.begin()));
  EXPECT_EQ(records.take_combined(), std::vector<ModifiedTimeKey>{full});

  form.form = ModifiedTimeKeyForm::Form::ShortOnly;
  queue_modified_time_record(records, form, path, 99);
  EXPECT_EQ(records.take_short().size(), 1u);
  // Empty for two reasons: this form adds no full key, and the earlier `take_combined` removed the
  // one queued before. Without that removal the old key would show up here.
  EXPECT_TRUE(records.take_combined().empty());

  // At the limit nothing is queued.
  ModifiedTimeRecords limited(100);
  // The limit is exclusive: with 100, a time of 100 is dropped and 99 is queued, which leaves one
  // record.
  queue_modified_time_record(limited, ModifiedTimeKeyForm{}, path, 100);
  queue_modified_time_record(limited, ModifiedTimeKeyForm{}, path, 99);
  EXPECT_EQ(limited.take_full().size(), 1u);

  // Records are keyed by the case-folded path, the form readers look up.
  ModifiedTimeRecords mixed;
  // If the key were built from the display text "Dir/File.TXT", a reader looking up "dir/file.txt"
  // would miss it.
  queue_modified_time_record(mixed, ModifiedTimeKeyForm{}, VosselPath::from_display("Dir/File.TXT"), 7);
  auto folded = mixed.take_full();
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].first, modified_time_record_key(ModifiedTimeKeyForm{}.repository_id, "dir/file.txt"));
}

}  // namespace
}  // namespace vossel::working_copy::test
