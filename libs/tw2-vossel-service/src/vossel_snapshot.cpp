/*
 * Saves a project's loaded state to a file and brings it back. Saving reads the slices into a
 * plain record, encodes it and writes the bytes; restoring reads the file, decodes it whole and
 * only then stores the fields, so a file that fails to decode changes nothing in the state. Errors
 * travel as text up to the restore, which logs them and answers only whether the state was filled.
 */
#include "tw2/vossel_service/vossel_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/loaded_state.hpp"

namespace tw2::vossel_service {
namespace {

std::string system_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

// The record leaves out the checkout position, the cached parent revisions, the tree index and the
// view text, so a restore does not bring those back. A new field here also needs a line in
// apply_vossel_state_snapshot and in both directions of the codec.
VosselStateSnapshot build_vossel_state_snapshot(const VosselState& state) {
  VosselStateSnapshot s;
  s.tree = state.tree.read();
  s.changes = state.changes.read();
  s.current_branch = state.current_branch.read();
  s.history = state.history.read();
  s.pull_state = state.pull_state.read();
  s.lane_sets = state.lane_sets.read();
  s.branches = state.branches.read();
  s.remote_heads = state.read_remote_heads();
  return s;
}

namespace {

// An absent field stores absent; either way the slice's waiters wake, so
// they see the restored state even when it is empty.
template <class Slice, class Value>
void store_snapshot_field(Slice& slice, std::optional<Value> value) {
  if (!value) {
    slice.clear();
    return;
  }
  // When the slice already holds an equal value, update_if_changed returns false, and the
  // modification that does nothing is made just to wake the waiters.
  if (!slice.update_if_changed(std::move(*value))) slice.modify_if_loaded([](auto&) {});
}

}  // namespace

void apply_vossel_state_snapshot(VosselState& state, VosselStateSnapshot s) {
  store_snapshot_field(state.tree, std::move(s.tree));
  store_snapshot_field(state.changes, std::move(s.changes));
  store_snapshot_field(state.current_branch, std::move(s.current_branch));
  store_snapshot_field(state.history, std::move(s.history));
  store_snapshot_field(state.lane_sets, std::move(s.lane_sets));
  store_snapshot_field(state.pull_state, std::move(s.pull_state));
  store_snapshot_field(state.branches, std::move(s.branches));
  state.replace_remote_heads(s.remote_heads);
  // Set last and with release order, so that a thread which reads true with acquire also sees the
  // slices and heads stored above.
  state.loading_from_cache.store(true, std::memory_order_release);
}

std::filesystem::path vossel_snapshot_path(const std::filesystem::path& data_dir, const vcs::ProjectId& project) {
  return vcs::snapshot_file_path(data_dir, project, vcs::VcsKind::Vossel);
}

std::expected<void, std::string> save_vossel_snapshot(const VosselState& state, const std::filesystem::path& data_dir,
                                                      const vcs::ProjectId& project) {
  const std::filesystem::path file = vossel_snapshot_path(data_dir, project);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("vossel snapshot mkdir: " + ec.message());
  auto bytes = encode_vossel_state_snapshot(build_vossel_state_snapshot(state));
  if (!bytes) return std::unexpected("vossel snapshot serialize: " + bytes.error());
  auto written = vcs::write_snapshot_bytes(file, *bytes);
  if (!written) return std::unexpected("vossel snapshot write: " + written.error().display());
  return {};
}

std::expected<VosselStateSnapshot, std::string> read_vossel_snapshot(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("vossel snapshot read: " + system_error_text(errno));
  // Sized once from the file's length: a snapshot of a large tree is tens of
  // megabytes, and growing the buffer as it comes copies it over and over.
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  // The extra byte spares a last growth: a file of 100 bytes reserves 101, so after 100 bytes are
  // read one is still free for the read that returns 0 at the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // A file that grew meanwhile is read to its end all the same.
    if (bytes.size() == bytes.capacity()) bytes.reserve(bytes.capacity() + (1 << 16));
    const std::size_t used = bytes.size();
    // The read needs real elements to write into, so the vector is stretched to its capacity and
    // cut back to what arrived. At least one byte is free here, as a read of length zero would
    // return 0 and pass for the end of the file.
    bytes.resize(bytes.capacity());
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      bytes.resize(used);
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected("vossel snapshot read: " + system_error_text(err));
    }
    bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return decode_vossel_state_snapshot(bytes);
}

bool restore_vossel_snapshot(VosselState& state, const std::filesystem::path& data_dir, const vcs::ProjectId& project) {
  const std::filesystem::path file = vossel_snapshot_path(data_dir, project);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;  // never saved: nothing to discard
  auto snapshot = read_vossel_snapshot(file);
  // A damaged file or one of another version costs only the cached state: it is logged, the slices
  // stay as they were and the caller gets false.
  if (!snapshot) {
    logging::log(logging::Level::Warn, "tw2_vossel_service::snapshot", "vossel: snapshot discarded",
                 {{"error", snapshot.error()}});
    return false;
  }
  apply_vossel_state_snapshot(state, std::move(*snapshot));
  return true;
}

}  // namespace tw2::vossel_service
