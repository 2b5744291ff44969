/*
 * Runs a three-way diff as a spawned task and forwards its items one by one to the caller's
 * channel, swapping a conflict for a merged change where that succeeds. The merge happens inline
 * between receive and send, so item order is kept and forwarding pauses meanwhile. It works
 * through files: three names are reserved, filled by write_version, read back together by
 * read_versions, and removed when VersionFiles leaves scope. From auto_resolve_conflict_entry an
 * empty optional means the conflict stands, while an error ends forwarding.
 */
#include "vossel/branch_diff/branch_diff.hpp"

#include <asio/this_coro.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <fstream>
#include <random>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/realize_progress.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/merge_base/common_ancestor.hpp"
#include "vossel/text_merge/content_is_text.hpp"
#include "vossel/text_merge/merge_text.hpp"
#include "vossel/text_merge/scratch_file.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::branch {

namespace {

std::string diff_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

constexpr std::string_view kVersionSuffix = ".~vosseltemp";

// A file of its own in `folder`, made exclusively with mode 0600 and never
// through a link; the name is `label`, "-", 16 random letters or digits and
// ".~vosseltemp". A name already taken is drawn again. A failure carries the
// system's reason: without it a full disk and a missing folder look alike.
std::expected<std::filesystem::path, std::string> make_version_file(const std::filesystem::path& folder,
                                                                    std::string_view label) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on first use there, so concurrent calls share no state and
  // need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Both bounds are inclusive: 26 + 26 + 10 = 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // Starting at EEXIST lets the loop begin. Only a taken name keeps it going: a missing folder
  // (ENOENT) ends it after one try, while 16 taken names in a row end with EEXIST and the last
  // name tried in the message.
  int error = EEXIST;
  std::filesystem::path file;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    std::string name = std::string(label) + "-";
    for (int i = 0; i < 16; ++i) name += kAlphabet[pick(random)];
    name += kVersionSuffix;
    file = folder / name;
    // This call only reserves the name, so the descriptor is closed at once; the content is
    // written later through the path.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return file;
    }
    // Saved immediately, because later library calls may change errno.
    error = errno;
  }
  return std::unexpected("Failed to create " + file.string() + ": " + io::IoError::from_errno(error).display());
}

// Written also covers a side without a node. NotAFile and Failed both leave the conflict standing;
// a node that cannot be read is not a value here but the error of the surrounding BranchResult.
enum class VersionWrite { Written, NotAFile, Failed };

// One version's content into `file` (left empty for a side without a node).
asio::awaitable<BranchResult<VersionWrite>> write_version(const state::NodeChangeState& side,
                                                          const state::StoreAccess& access,
                                                          const std::filesystem::path& file) {
  // The file keeps the zero bytes it was made with and later reads back as an empty string.
  if (!state::side_has_node(side.mapping) || !side.mapping.state) co_return VersionWrite::Written;
  auto node = co_await state::read_change_state_node(side);
  if (!node) co_return std::unexpected(BranchError(std::move(node).error()));
  if (!node->is_file()) co_return VersionWrite::NotAFile;
  text_merge::ScratchRepository scratch{std::nullopt, std::make_shared<state::StoreAccess>(access)};
  auto written = co_await text_merge::write_scratch_file(scratch, file, *node, std::make_shared<state::RealizeProgress>());
  // The write's own error is dropped: Failed keeps the conflict, where an error would end the
  // whole diff.
  co_return written ? VersionWrite::Written : VersionWrite::Failed;
}

// A version file's bytes, or why they could not be read.
std::expected<std::string, std::string> read_version(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("Failed to open " + file.string() + " for reading");
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected("Failed to read " + file.string());
  return text;
}

// Reads finish in any order, so each result carries the slot it belongs to.
struct VersionRead {
  std::size_t index = 0;
  std::expected<std::string, std::string> text;
};

asio::awaitable<VersionRead> read_version_task(std::size_t index, std::filesystem::path file) {
  co_return VersionRead{index, read_version(file)};
}

// The three version files (base, mine, theirs), each read by a task of its
// own at once, on the caller's executor (so with its execution context).
asio::awaitable<std::array<std::expected<std::string, std::string>, 3>> read_versions(
    std::array<std::filesystem::path, 3> files) {
  state::TaskGroup<VersionRead> reads(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < files.size(); ++i) reads.spawn(read_version_task(i, files[i]));
  // The optional tells a task that gave no result from one that reported a read error.
  std::array<std::optional<std::expected<std::string, std::string>>, 3> read;
  std::string fault = "Read task ended without a result";
  while (auto done = co_await reads.next()) {
    if (*done)
      read[(*done)->index] = std::move((*done)->text);
    else if (!done->fault.empty())
      fault = done->fault;
  }
  // A default std::expected holds an empty string, so a slot without a result must be overwritten
  // with the fault below; otherwise a lost read would pass for an empty file.
  std::array<std::expected<std::string, std::string>, 3> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (read[i])
      texts[i] = std::move(*read[i]);
    else
      texts[i] = std::unexpected(fault);
  }
  co_return texts;
}

// Removed at the end in the order base, theirs, mine; a removal that fails
// is ignored.
struct VersionFiles {
  std::optional<std::filesystem::path> theirs, base, mine;
  ~VersionFiles() {
    // The error_code overload does not throw; an exception leaving this destructor would terminate
    // the program.
    std::error_code ignored;
    for (const auto* file : {&base, &theirs, &mine})
      if (*file) std::filesystem::remove(**file, ignored);
  }
};

}  // namespace

std::filesystem::path engine_temp_folder(const std::filesystem::path& engine_folder) { return engine_folder / "tmp"; }

// Cheap checks come first: paths, then the file names, then whether theirs is text, and only then
// the other two versions and the merge. Every early return runs the VersionFiles destructor once
// `files` exists.
asio::awaitable<BranchResult<std::optional<state::NodeChange>>> auto_resolve_conflict_entry(
    const change::ConflictPair& conflict, const state::StoreAccess& access, const std::filesystem::path& temp_folder) {
  using Out = std::optional<state::NodeChange>;
  // Theirs is the source side of the merge and mine is the target side, so a resolved conflict is
  // expressed as a change of the target.
  const state::NodeChange& theirs_change = conflict.source;
  const state::NodeChange& mine_change = conflict.target;
  if (path::path_ref_as_str(state::change_current_path(theirs_change)) !=
      path::path_ref_as_str(state::change_current_path(mine_change)))
    co_return Out();

  std::error_code made_error;
  // The error is not examined here: if the folder is still missing, make_version_file fails and
  // logs the system's reason.
  std::filesystem::create_directories(temp_folder, made_error);
  ::chmod(temp_folder.c_str(), 0700);
  // Declared before the loop so that a failure midway still cleans up: if "base" cannot be made,
  // the theirs file is removed and the two unset paths are skipped.
  VersionFiles files;
  using Slot = std::pair<std::optional<std::filesystem::path>*, std::string_view>;
  for (const Slot& slot : {Slot{&files.theirs, "theirs"}, Slot{&files.base, "base"}, Slot{&files.mine, "mine"}}) {
    auto made = make_version_file(temp_folder, slot.second);
    if (!made) {
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget, "Auto resolve failed - conflict remains: " + made.error());
      co_return Out();
    }
    *slot.first = std::move(*made);
  }
  const std::filesystem::path& theirs = *files.theirs;
  const std::filesystem::path& base = *files.base;
  const std::filesystem::path& mine = *files.mine;

  auto wrote_theirs = co_await write_version(theirs_change.to, access, theirs);
  if (!wrote_theirs) co_return std::unexpected(std::move(wrote_theirs).error());
  if (*wrote_theirs != VersionWrite::Written) co_return Out();
  // Probed before base and mine are written, which spares two node reads for a binary file. A
  // failed probe counts like a non-text answer.
  auto probe = co_await text_merge::stored_content_is_text(theirs);
  if (!probe || *probe == text_merge::ContentText::NotText) co_return Out();

  // The common version is the state that theirs started from.
  auto wrote_base = co_await write_version(theirs_change.from, access, base);
  if (!wrote_base) co_return std::unexpected(std::move(wrote_base).error());
  if (*wrote_base != VersionWrite::Written) co_return Out();
  auto wrote_mine = co_await write_version(mine_change.to, access, mine);
  if (!wrote_mine) co_return std::unexpected(std::move(wrote_mine).error());
  if (*wrote_mine != VersionWrite::Written) co_return Out();

  const auto failed = [&](const std::string& why) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Auto resolve failed for base " + base.string() + ", mine " + mine.string() + ", theirs " +
                   theirs.string() + " - conflict remains: " + why);
  };
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  auto reading = read_versions({base, mine, theirs});
  const auto texts = co_await std::move(reading);
  for (const auto& read : texts)
    if (!read) {
      failed(read.error());
      co_return Out();
    }
  // The order base, mine, theirs matches the array given to read_versions. All three dereferences
  // hold, since the loop above returned on any failed read.
  auto merged = text_merge::merge_three_texts(*texts[0], *texts[1], *texts[2], true);
  if (!merged) {
    failed(merged.error().display());
    co_return Out();
  }
  if (!merged->clean) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Auto resolved with conflict markers for base " + base.string() + ", mine " + mine.string() +
                   ", theirs " + theirs.string() + " - conflict remains");
    co_return Out();
  }
  const std::string& text = merged->merged.value();
  // The span only views the text, which `merged` keeps alive in this frame until the store
  // completes.
  auto stored = co_await state::store_state_record(
      access, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!stored) {
    failed(stored.error().display());
    co_return Out();
  }
  state::NodeChange replacement = mine_change;
  // Existing flags survive the OR: 0x01 becomes 0x17. The cast is needed because the operands are
  // promoted to int.
  replacement.flags = static_cast<std::uint16_t>(replacement.flags | kAutoResolvedFlags);
  // Apart from the flags, only the address of the new state changes; the rest stays as in mine's
  // change.
  std::copy(stored->begin(), stored->end(), replacement.to.address.begin());
  co_return Out(std::move(replacement));
}

asio::awaitable<BranchResult<void>> run_branch_diff(BranchDiffRequest request) {
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Branch diff branch " + branch_hex(request.source_branch) + " revision " + diff_hex(request.source_revision) +
                 " -> branch " + branch_hex(request.target_branch) + " revision " + diff_hex(request.target_revision));
  // Moved into a local so that the sender is destroyed whenever the body is left, early failures
  // included.
  change::ThreeWaySender output = std::move(request.output);
  auto base = co_await merge_base::resolve_diff_base(request.repository, request.source_branch, request.source_revision,
                                               request.target_branch, request.target_revision);
  if (!base) co_return std::unexpected(std::move(base).error());
  if (*base == Hash32{}) {
    base::emit_vossel_log_message(5, kBranchLogTarget,
                                  "Resolved a zero base revision for branch " + branch_hex(request.source_branch) +
                                      " revision " + diff_hex(request.source_revision) + " and branch " +
                                      branch_hex(request.target_branch) + " revision " + diff_hex(request.target_revision));
    co_return std::unexpected(BranchError::make(error_set::Divergent{}));
  }
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Revision diff base " + diff_hex(*base) + " source " + diff_hex(request.source_revision) + " target " +
                 diff_hex(request.target_revision));

  auto changes = std::make_shared<state::ChangeRepository>();
  changes->access = request.repository.access;
  change::ThreeWayDiffRequest diff;
  diff.repository = changes;
  diff.base = *base;
  diff.source = request.source_revision;
  diff.target = request.target_revision;
  diff.force = request.force;

  // The only sender goes into the diff task, so the receive loop ends once the task has let go of
  // it.
  auto [inner, receiver] = storage::make_bounded_channel<change::ThreeWayItem>(kBranchDiffChannelCapacity);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns the
  // request and the sender while the task runs.
  auto body = [](change::ThreeWayDiffRequest r, change::ThreeWaySender s) -> asio::awaitable<state::StateResult<void>> {
    co_return co_await change::compute_branch_three_way_diff(std::move(r), std::move(s));
  };
  state::DiffTask task = state::DiffTask::spawn(executor, body(std::move(diff), std::move(inner)));

  std::optional<BranchError> failure;
  while (auto item = co_await receiver.receive()) {
    // Without draining, the task could wait forever on a full channel of 256 items, and
    // task.wait() below would not return.
    if (failure) continue;  // drained so that the diff task can end
    if (request.auto_resolve && item->conflict()) {
      // The conflict is passed by reference into `item`, so `item` may be replaced only after this
      // call has finished.
      auto resolved = co_await auto_resolve_conflict_entry(*item->conflict(), *request.repository.access,
                                                           request.temp_folder);
      if (!resolved) {
        failure = std::move(resolved).error();
        continue;
      }
      if (*resolved) item = change::ThreeWayItem{std::move(**resolved)};
    }
    // A true result means the item was not accepted; the loop then switches to draining.
    auto refused = co_await output.send(std::move(*item));
    if (refused) failure = BranchError::internal("diff3 channel closed");
  }
  auto outcome = co_await task.wait();
  // A forwarding failure comes first and hides the task's own outcome. After it, a missing result
  // means the task itself broke down, and a present one may still hold the diff's error.
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!outcome.result)
    co_return std::unexpected(BranchError::internal("Task failed").context("Failed to calculate branch diff"));
  if (!*outcome.result)
    co_return std::unexpected(BranchError(std::move(*outcome.result).error()).context("Failed to calculate branch diff"));
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch
