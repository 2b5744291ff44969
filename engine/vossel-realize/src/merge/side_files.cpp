/*
 * Puts the side files of a merge into the working copy and reads the three sides of a merge back
 * into memory. The three writers share one pattern: look_at classifies what stands at the side
 * path, then the writer creates the file, accepts what is there, or returns a refusal. They differ
 * in what they accept: a file with the node's stored content, an empty file, or nothing at all.
 * read_merge_sides does not use that check; it reads the sides concurrently and waits for them all
 * before it reports.
 */
#include "side_files.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "vossel/base/log_sink.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::realize {
namespace side_files_impl {
namespace {

using error_set::RealizeError;
namespace fs = std::filesystem;

constexpr const char* kLogTarget = "vossel_revision::fs::realize";
// One MiB bounds how much of each file a comparison step holds: 2.5 MiB is compared as two full
// chunks and a last one of half a MiB.
constexpr std::uint64_t kCompareChunk = std::uint64_t{1} << 20;

// `Other` is whatever exists but is not a regular file, such as a folder or a symbolic link.
enum class Occupant : std::uint8_t { Nothing, File, Other };

struct SideLocation {
  fs::path path;
  Occupant occupant = Occupant::Nothing;
  // Stays 0 when nothing is there, so a size of 0 means an empty file only together with
  // `Occupant::File`.
  std::uint64_t size = 0;
};

RealizeResult<fs::path> place(const MergeRealization& run, const state::PathValue& side) {
  auto joined = working_copy::join_path_for_change(side, run.operation->base_path());
  if (!joined) return std::unexpected(RealizeError(std::move(joined).error()));
  return std::move(*joined);
}

// What stands at the side path; a symbolic link is not followed, so it never
// leads a write out of the working copy and counts as someone else's.
asio::awaitable<RealizeResult<SideLocation>> look_at(const MergeRealization& run, const state::PathValue& side) {
  auto placed = place(run, side);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  SideLocation out{std::move(*placed)};
  auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), out.path);
  if (!status) {
    // ENOTDIR means that a parent in the path is itself not a folder, so nothing can stand at the
    // side path. Any other error, such as a denied access, is returned, so a place that could not
    // be looked at does not count as free.
    if (status.error().is_not_found() || status.error().is_os(ENOTDIR)) co_return out;
    co_return std::unexpected(RealizeError(io::io_error_into_traced(status.error(), "looking at a merge side file")));
  }
  out.occupant = status->kind == io::FileKind::File ? Occupant::File : Occupant::Other;
  out.size = status->size;
  co_return out;
}

// Logs the warning as well as building the error, so call it only when the refusal is really
// returned. The default argument records the caller's location, not this function's.
RealizeError refusal(const state::PathValue& side, std::source_location loc = std::source_location::current()) {
  const std::string text = std::string(path::path_ref_as_str(side));
  VOSSEL_LOG(base::kLogWarn, kLogTarget, "Merge side file " + text + " exists and was not written by the merge; kept");
  return RealizeError::make(error_set::LocalModifications{}, loc)
      .context("Refusing to write the merge side file " + text + " over a file the merge did not write", loc);
}

RealizeError read_failure(const io::IoError& error) {
  return RealizeError(io::io_error_into_traced(error, "reading a merge side file"));
}

// Whether the regular file at `file` (of `size` bytes, as looked at) holds
// exactly the stored content of `node`, compared a chunk at a time.
asio::awaitable<RealizeResult<bool>> holds_stored_content(const fs::path& file, read::ReadContext store,
                                                          const state::Node& node) {
  auto opened =
      co_await io::io_driver_open_and_read_head(io::default_io_driver(), file, io::FileOpenOptions::read_only(), 0);
  if (!opened) co_return std::unexpected(read_failure(opened.error()));
  // The size comes from the opened file and is compared before the store is touched, so a file of
  // another length costs no fragment load.
  if (opened->metadata.size != node.size) co_return false;
  // An empty node matches here, before its address is used.
  if (node.size == 0) co_return true;
  const storage::Address address = detail::stored_address(node);
  auto root = co_await read::load_fragment(store, address);
  if (!root) co_return std::unexpected(RealizeError(std::move(root).error()));
  // The root fragment is loaded once and its payload shared by all the range reads below; only the
  // payload is moved out, so `root->header` stays usable in the loop.
  auto payload = std::make_shared<const io::Bytes>(std::move(root->payload));
  for (std::uint64_t offset = 0; offset < node.size; offset += kCompareChunk) {
    const std::uint64_t end = std::min(node.size, offset + kCompareChunk);
    auto stored = co_await defrag::read_range_as_bytes(store, address.tail, root->header, payload,
                                                       defrag::ContentRange{offset, end});
    if (!stored) co_return std::unexpected(RealizeError(std::move(stored).error()));
    // A stored range of unexpected length counts as a difference, not as an error, which makes the
    // caller refuse to accept the file.
    if (stored->length != end - offset) co_return false;
    auto held = co_await opened->file.read_exact_at(static_cast<std::size_t>(end - offset), offset);
    if (!held) co_return std::unexpected(read_failure(held.error()));
    const auto want = stored->span();
    // The four-iterator form also compares the lengths, so it does not run past the shorter range.
    if (!std::equal(want.begin(), want.end(), (*held)->begin(), (*held)->end())) co_return false;
  }
  co_return true;
}

// A failure names the side file, so the user learns which of the three it was.
asio::awaitable<RealizeResult<io::Bytes>> read_side(fs::path file) {
  // The largest possible head length makes the open return the whole content at once. A result
  // without a head is taken as an empty file below.
  auto opened = co_await io::io_driver_open_and_read_head(io::default_io_driver(), file,
                                                          io::FileOpenOptions::read_only(),
                                                          std::numeric_limits<std::uint64_t>::max());
  if (!opened)
    co_return std::unexpected(RealizeError(io::io_error_into_traced(opened.error(), "read file: " + file.string())));
  if (!opened->head) co_return io::Bytes{};
  co_return io::Bytes(opened->head->begin(), opened->head->end());
}

}  // namespace
}  // namespace side_files_impl

namespace sfi = side_files_impl;

// Finding the same content already in place is a success without a write, so repeating the step
// after an interrupted merge does not fail on its own file. `run`, `side` and `node` are
// references and must outlive the awaited call.
asio::awaitable<RealizeResult<void>> write_merge_side_file(const MergeRealization& run, const state::PathValue& side,
                                                           read::ReadContext store, const state::Node& node) {
  auto there = co_await sfi::look_at(run, side);
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->occupant == sfi::Occupant::Other) co_return std::unexpected(sfi::refusal(side));
  if (there->occupant == sfi::Occupant::File) {
    auto same = co_await sfi::holds_stored_content(there->path, store, node);
    if (!same) co_return std::unexpected(std::move(same).error());
    if (!*same) co_return std::unexpected(sfi::refusal(side));
    co_return RealizeResult<void>{};
  }
  // Empty content is written directly, without reading the node's stored address.
  if (node.size == 0) {
    std::vector<std::uint8_t> nothing;
    auto written = co_await working_copy::provider_write_file(run.operation, side, std::move(nothing));
    if (!written) co_return std::unexpected(error_set::RealizeError(std::move(written).error()));
    co_return RealizeResult<void>{};
  }
  const storage::Address address = detail::stored_address(node);
  auto written = co_await working_copy::provider_write_stored_content(run.operation, side, std::move(store), address);
  if (!written) co_return std::unexpected(error_set::RealizeError(std::move(written).error()));
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<MergeSides>> read_merge_sides(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                            state::PathValue base, state::PathValue mine,
                                                            state::PathValue theirs) {
  const state::PathValue* paths[3] = {&base, &mine, &theirs};
  std::filesystem::path files[3];
  // All three paths are resolved before a read starts, so a bad path returns with no task running.
  for (int i = 0; i < 3; ++i) {
    auto joined = working_copy::add_context_path_join(*paths[i], operation->base_path());
    if (!joined) {
      co_return std::unexpected(
          error_set::RealizeError(std::move(joined).error()).context("naming the sides of the merge"));
    }
    files[i] = std::move(*joined);
  }
  using Read = std::pair<int, RealizeResult<io::Bytes>>;
  state::TaskGroup<Read> reads(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary closure, which is gone once the spawn
    // statement ends.
    reads.spawn([](int which, std::filesystem::path file) -> asio::awaitable<Read> {
      co_return Read{which, co_await sfi::read_side(std::move(file))};
    }(i, files[i]));
  }
  MergeSides sides;
  // Index 0 is base, 1 mine and 2 theirs, in this array as in `paths`, `failed` and `ended`; the
  // orders must stay the same.
  io::Bytes* into[3] = {&sides.base, &sides.mine, &sides.theirs};
  // Every read is taken before returning, yet the failure reported is that
  // of the first side in base, mine, theirs order, not whichever read ended
  // first: the same failed merge always names the same side.
  std::optional<error_set::RealizeError> failed[3];
  bool ended[3] = {false, false, false};
  std::string fault;
  while (auto done = co_await reads.next()) {
    if (!*done) {
      // A task that ended this way hands back no index, so its side is known only by its `ended`
      // flag staying false. The first fault text is kept.
      if (fault.empty()) fault = std::move(done->fault);
      continue;
    }
    auto& [which, bytes] = **done;
    ended[which] = true;
    if (!bytes) {
      failed[which] = std::move(bytes).error();
      continue;
    }
    *into[which] = std::move(*bytes);
  }
  for (int i = 0; i < 3; ++i) {
    // A read that never handed back its side ended abnormally; how it ended
    // is the failure, the join only frames it.
    if (!ended[i]) failed[i] = error_set::realize_error_message(fault).context("Recursion task failed");
    if (failed[i]) co_return std::unexpected(std::move(*failed[i]).context("Failed to read a side of the merge"));
  }
  co_return sides;
}

namespace detail {

// The node's address is the hash bytes followed directly by the tail bytes, so it must be at least
// as long as both together.
storage::Address stored_address(const state::Node& node) {
  storage::Address out;
  std::memcpy(out.hash.data(), node.address.data(), out.hash.size());
  std::memcpy(out.tail.data(), node.address.data() + out.hash.size(), out.tail.size());
  return out;
}

// For "a/b.txt" and the suffix "~base" this gives "a/b.txt~base".
state::PathValue side_path(const state::PathValue& path, std::string_view suffix) {
  return path::new_shared_path_pair(path::append_file_name_suffix(path, suffix));
}

asio::awaitable<RealizeResult<void>> write_empty_side_file(const MergeRealization& run, const state::PathValue& side) {
  auto there = co_await sfi::look_at(run, side);
  if (!there) co_return std::unexpected(std::move(there).error());
  // Size alone settles it, as an empty file has no content to compare. This test must precede the
  // next one, which refuses every occupant.
  if (there->occupant == sfi::Occupant::File && there->size == 0) co_return RealizeResult<void>{};
  if (there->occupant != sfi::Occupant::Nothing) co_return std::unexpected(sfi::refusal(side));
  std::vector<std::uint8_t> nothing;
  auto written = co_await working_copy::provider_write_file(run.operation, side, std::move(nothing));
  if (!written) co_return std::unexpected(error_set::RealizeError(std::move(written).error()));
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> copy_local_to_side_file(const MergeRealization& run, const state::PathValue& local,
                                                             const state::PathValue& side) {
  auto there = co_await sfi::look_at(run, side);
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->occupant != sfi::Occupant::Nothing) co_return std::unexpected(sfi::refusal(side));
  // Checked after the refusal, so a dry run reports the same conflict as a real one but marks and
  // copies nothing.
  if (run.operation->dry_run) co_return RealizeResult<void>{};
  if (run.operation->is_virtual()) {
    working_copy::record_touched_path(*run.operation, local);
    working_copy::record_touched_path(*run.operation, side);
  }
  // The copy below is given only the base path, not the operation, so the touched paths and this
  // flag are recorded here. They are set before the copy and stay set if it fails.
  run.operation->modified.store(true);
  auto copied = co_await working_copy::provider_copy_file(run.operation->base_path(), local, side);
  if (!copied) co_return std::unexpected(error_set::RealizeError(std::move(copied).error()));
  co_return RealizeResult<void>{};
}

}  // namespace detail
}  // namespace vossel::realize
