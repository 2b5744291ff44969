/*
 * Runs the holder probe as a child process without blocking the executor: it reads the child's
 * output to the end, reaps the child and parses the text, all under one deadline. The read loop
 * and the deadline handler share the pipe and a flag, and a strand keeps them from running at
 * once. Outer coroutines drop the calling process from the result, supply the default tool and
 * limit, and attach the holders to a locked-file error.
 */
#include "tw2/vossel/file_lock_probe.hpp"

#include <unistd.h>

#include <memory>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "holder_probe_child.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/error_class.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel {
namespace {

using Clock = std::chrono::steady_clock;

// The output pipe and the deadline's verdict, shared with the deadline's
// handler (which may run after the probe has returned). Strand only.
struct ProbeOutput {
  explicit ProbeOutput(asio::posix::stream_descriptor p) : pipe(std::move(p)) {}
  asio::posix::stream_descriptor pipe;
  bool timed_out = false;
};

asio::awaitable<HolderProbeRun> run_probe_on_strand(std::filesystem::path program, std::vector<std::string> paths,
                                                    Clock::duration limit) {
  HolderProbeRun run;
  // Without a path the tool would list every open file of every process,
  // naming them all as holders.
  if (paths.empty()) {
    run.ran = true;
    co_return run;
  }
  auto spawned = holder_probe::spawn_holder_probe(program, paths);
  if (!spawned) co_return run;
  auto executor = co_await asio::this_coro::executor;
  // The shared owner keeps the pipe and the flag alive for the deadline handler, which holds its
  // own reference and may run after this coroutine has ended.
  auto output = std::make_shared<ProbeOutput>(asio::posix::stream_descriptor(executor, spawned->output.release()));
  asio::steady_timer deadline(executor);
  deadline.expires_after(limit);
  // A cancelled timer arrives with an error and must not count as a timeout. The flag is set
  // before the pipe is cancelled, so the woken read already finds it; when no read is pending, as
  // during reaping, the flag alone carries the news.
  deadline.async_wait([output](std::error_code ec) {
    if (ec) return;
    output->timed_out = true;
    std::error_code ignored;
    output->pipe.cancel(ignored);
  });

  std::string text;
  char buffer[4096];
  for (;;) {
    std::error_code ec;
    const std::size_t got =
        co_await output->pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    text.append(buffer, got);
    // Checked before ec because the cancelled read also reports an error, which would otherwise be
    // taken for a failed probe. The partial text is discarded.
    if (output->timed_out) {
      run.timed_out = true;
      co_return run;  // the child's owner kills and reaps it
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      holder_probe::report_probe_not_run(ec.value());
      deadline.cancel();
      co_return run;
    }
  }
  // The output has ended, so the child is exiting: reap it without waiting
  // past the limit (a child that lingers is killed at the deadline).
  asio::steady_timer pause(executor);
  // Polls every 5 ms. Awaiting the pause also frees the strand; without that, the deadline handler
  // could not run and the flag would never change.
  while (!spawned->child->try_reap()) {
    if (output->timed_out) {
      run.timed_out = true;
      co_return run;
    }
    pause.expires_after(std::chrono::milliseconds(5));
    std::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  deadline.cancel();
  run.ran = true;
  run.holders = parse_lsof_holders(text);
  co_return run;
}

}  // namespace

asio::awaitable<HolderProbeRun> run_holder_probe_async(std::filesystem::path program, std::vector<std::string> paths,
                                                       Clock::duration limit) {
  // One strand for the read and the deadline, whatever the caller's executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The arguments are moved into the coroutine by value because its body starts only when awaited,
  // and references could have expired by then.
  auto work = run_probe_on_strand(std::move(program), std::move(paths), limit);
  auto on_strand = asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  HolderProbeRun run = co_await std::move(on_strand);
  co_return run;
}

asio::awaitable<std::vector<FileHolder>> find_other_holders(std::filesystem::path program,
                                                            std::vector<std::string> paths, Clock::duration limit) {
  // Read before paths is moved away in the next statement.
  const auto count = static_cast<std::uint64_t>(paths.size());
  auto probing = run_holder_probe_async(std::move(program), std::move(paths), limit);
  HolderProbeRun run = co_await std::move(probing);
  if (run.timed_out) {
    logging::log(logging::Level::Debug, kFileLockLogTarget, "holder probe timed out", {{"count", count}});
    co_return std::vector<FileHolder>{};
  }
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<FileHolder> others;
  // The calling process may have the file open itself, so its own pid is removed: with pid 100,
  // holders 100 and 200 leave only 200.
  for (auto& holder : run.holders)
    if (holder.pid != own) others.push_back(std::move(holder));
  co_return others;
}

asio::awaitable<std::vector<FileHolder>> find_file_holders_with(std::filesystem::path program,
                                                               std::filesystem::path path, Clock::duration limit) {
  std::vector<std::string> one;  // no braced list in a coroutine frame (g++ 12)
  one.push_back(path.string());
  auto finding = find_other_holders(std::move(program), std::move(one), limit);
  auto holders = co_await std::move(finding);
  co_return holders;
}

asio::awaitable<std::vector<FileHolder>> find_file_holders(std::filesystem::path path) {
  auto finding = find_file_holders_with("lsof", std::move(path), kHolderProbeTimeLimit);
  auto holders = co_await std::move(finding);
  co_return holders;
}

// The awaiting counterpart of classify_locked_working_file. A failure that shows no lock comes
// back unchanged, and a record without an absolute path is attached with no search for holders.
// The failure is moved only after the search has read it.
asio::awaitable<vcs::VcsError> probe_file_lock_holders(vcs::VcsError failure, std::filesystem::path root) {
  auto found = find_locked_working_file(failure, root);
  if (!found) co_return failure;
  if ((*found)->absolute) {
    auto finding = find_file_holders(*(*found)->absolute);
    (*found)->holders = co_await std::move(finding);
  }
  co_return with_locked_working_file(std::move(failure), std::move(*found));
}

}  // namespace tw2::vossel
