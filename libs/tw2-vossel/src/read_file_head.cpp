/*
 * Reads a file at a revision, giving its full size and either all of its bytes or just a leading
 * part. The ranged route lists the path to learn its size and content address, then has a storage
 * handle write the wanted bytes to a temporary file; it answers only for files above the
 * whole-file limit. Whatever it can't settle, small files included, goes to the whole-file route,
 * where the engine writes the entire file out and the limits decide how much is read back. Only
 * errors from that second route reach the caller.
 */
#include "tw2/vossel/read_file_head.hpp"
#include "stream_read.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/storage.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;
namespace fs = std::filesystem;

using CappedBytes = std::expected<CappedFileRead, vcs::VcsError>;

// Removes its file when it ends, whatever the outcome; a failed removal is
// ignored.
class BlobTempFile {
 public:
  // Picks a name only; the file comes into being when the engine writes to it.
  BlobTempFile() : path_(new_blob_temp_path()) {}
  // Not copyable, since two owners of one path would each remove it, the first while the other may
  // still read.
  BlobTempFile(const BlobTempFile&) = delete;
  BlobTempFile& operator=(const BlobTempFile&) = delete;
  ~BlobTempFile() {
    // The error_code overload keeps remove from throwing out of the destructor; a file that was
    // never written is no error to it either.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which makes
// decode_hex_into stop.
int content_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes text.size() / 2 bytes to out, so the caller must check the length and provide the room
// first. Each pair of digits makes one byte: "4f" gives 4 * 16 + 15 = 79. After a bad digit, out
// keeps the bytes decoded before it.
bool decode_hex_into(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    const int high = content_hex_value(text[2 * i]);
    const int low = content_hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// A size other than wanted counts as a failure, so a short or overlong range is not taken for the
// head and the caller can fall back to the whole file.
std::optional<std::string> read_exact_file(const fs::path& path, std::uint64_t wanted) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto bytes = read_stream_to_end(in);
  if (!bytes || bytes->size() != wanted) return std::nullopt;
  return bytes;
}

client::VosselGlobals head_globals(const BackendReadContext& context) { return read_globals(context); }

// One ranged read through a storage handle; none on any failure.
std::optional<std::string> ranged_read(const BackendReadContext& context, const std::string& address_text,
                                       std::uint64_t wanted) {
  // Lives until the function returns, so the file is still there for the read on the last line,
  // and the early returns clean up as well.
  BlobTempFile temp;
  const auto repository = read_repository_id(context.repository_path);
  const auto address = parse_content_address(address_text);
  if (!repository || !address) return std::nullopt;

  client::storage::VosselStorageOpenArgs open;
  open.repository_path = context.repository_path.string();
  open.in_memory = 0;
  // A remote is set only when the repository isn't held to local calls and has a URL configured; a
  // missing URL is no failure.
  if (!call_must_run_local_only(context.repository_path)) {
    if (auto remote = configured_remote_url(context.repository_path)) {
      open.remote_config.remote_url = *remote;
      open.has_remote_config = 1;
    }
  }
  const client::VosselGlobals globals = head_globals(context);
  // Not cancelled: a cancelled open still registers its handle, holding the
  // stores open with nobody left to close it. The open is local and short; a
  // cancel stops the get-file call that follows.
  const LogScope open_scope{vcs::CancellationToken(), context.log_scope.progress};
  auto opened = run_backend_engine_call("storage-open", open_scope, EngineCallEffect::ReadOnly,
                                        [globals, open](client::VosselEventCallback callback) {
                                          return client::storage::open(globals, open, std::move(callback));
                                        });
  if (!opened) return std::nullopt;
  std::optional<std::uint64_t> handle;
  // The handle arrives as one event among others, and the first with a readable payload is taken.
  // Without one there is nothing to read through or to close.
  for (const auto& event : *opened) {
    if (event.kind != client::storage::kStorageHandleEventKind) continue;
    if (const auto* h = event.payload_as<client::storage::VosselStorageHandleEvent>()) {
      handle = h->handle_id;
      break;
    }
  }
  if (!handle) return std::nullopt;

  client::storage::VosselStorageGetFileItem item;
  item.id = 0;
  std::copy(repository->begin(), repository->end(), item.partition.begin());
  // The 48 address bytes split into 32 of hash and 16 of context.
  std::copy(address->begin(), address->begin() + 32, item.hash.begin());
  std::copy(address->begin() + 32, address->end(), item.context.begin());
  item.path = temp.path().string();
  item.offset = 0;
  item.length = wanted;
  item.option = 0;
  client::storage::VosselStorageGetFileArgs get;
  get.handle.handle_id = *handle;
  get.items.push_back(item);
  // Awaited when cancelled: it writes the temporary file, which must not
  // reappear after its removal, and runs on the handle about to be closed.
  auto got = run_backend_engine_call("storage-get-file-range", context.log_scope, EngineCallEffect::Writes,
                                     [globals, get](client::VosselEventCallback callback) {
                                       return client::storage::get_file(globals, get, std::move(callback));
                                     });
  // Closed before got is looked at, so that a failed or cancelled read gives its handle back too.
  // The close runs under a new token, because the caller's may already be cancelled.
  client::storage::VosselStorageCloseArgs close;
  close.handle.handle_id = *handle;
  // The close's failure is only in its end record.
  (void)run_backend_engine_call("storage-close", LogScope{vcs::CancellationToken(), std::nullopt},
                                EngineCallEffect::Writes, [globals, close](client::VosselEventCallback callback) {
                                  return client::storage::close(globals, close, std::move(callback));
                                });
  if (!got) return std::nullopt;
  return read_exact_file(temp.path(), wanted);
}

// Has the engine write out the complete file, then reads from that copy. Failures are returned as
// errors here, as there is no further route to try.
CappedBytes whole_file_route(const BackendReadContext& context, std::string_view revision, std::string_view file_path,
                             std::uint64_t whole_file_limit, std::uint64_t head_length) {
  auto resolved = backend_local_head(context, revision);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  BlobTempFile temp;
  client::file::VosselFileWriteArgs args;
  args.path = (context.repository_path / std::string(file_path)).string();
  args.revision = std::move(*resolved);
  args.output = temp.path().string();
  const client::VosselGlobals globals = head_globals(context);
  // Declared as Writes so that it is awaited even when cancelled; otherwise the engine could write
  // the temporary file after its removal.
  auto written = run_backend_engine_call("file-write-capped", context.log_scope, EngineCallEffect::Writes,
                                         [globals, args](client::VosselEventCallback callback) {
                                           return client::file::write(globals, args, std::move(callback));
                                         });
  if (!written) return std::unexpected(std::move(written).error());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(temp.path(), ec);
  if (ec) return std::unexpected(vcs::VcsError::io(ec, "reading " + temp.path().string() + ": " + ec.message()));
  std::ifstream in(temp.path(), std::ios::binary);
  if (!in) {
    const std::error_code open_failed(errno, std::generic_category());
    return std::unexpected(
        vcs::VcsError::io(open_failed, "opening " + temp.path().string() + ": " + open_failed.message()));
  }
  // A file within the limit is read whole, a larger one up to head_length. With a limit of 1000
  // and a head of 100, size 800 gives 800 bytes and size 5000 gives 100. With a limit of 10, size
  // 50 gives 50, since the head can't exceed the file.
  const std::uint64_t capacity = size <= whole_file_limit ? size : std::min<std::uint64_t>(size, head_length);
  std::string bytes(capacity, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(capacity));
  if (in.bad()) return std::unexpected(vcs::VcsError::io(std::make_error_code(std::errc::io_error), "reading " + temp.path().string()));
  // Keeps just the bytes the read delivered, so that no zero filling is left if the stream ended
  // early. The reported size stays the one measured above.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return CappedFileRead{size, size <= whole_file_limit, std::move(bytes)};
}

}  // namespace

// Accepts 64 hex digits, alone or followed by a dash and exactly 32 more. Without the dash the
// last 16 bytes stay zero; a dash with nothing behind it is refused.
std::optional<std::array<std::uint8_t, 48>> parse_content_address(std::string_view text) {
  std::array<std::uint8_t, 48> out{};
  const std::size_t dash = text.find('-');
  // With no dash, substr(0, npos) takes the entire text as the hash.
  const std::string_view hash = text.substr(0, dash);
  if (hash.size() != 64 || !decode_hex_into(hash, out.data())) return std::nullopt;
  if (dash == std::string_view::npos) return out;
  const std::string_view context = text.substr(dash + 1);
  if (context.size() != 32 || !decode_hex_into(context, out.data() + 32)) return std::nullopt;
  return out;
}

// Creates nothing on disk; the new UUID in each name keeps overlapping reads from sharing a file.
std::filesystem::path new_blob_temp_path() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / ("tw2-vossel-blob-" + vcs::new_uuid_v4() + ".tmp");
}

std::expected<CappedFileRead, vcs::VcsError> read_file_capped_at_revision(const BackendReadContext& context,
                                                                         std::string_view revision,
                                                                         std::string_view file_path,
                                                                         std::uint64_t whole_file_limit,
                                                                         std::uint64_t head_length) {
  // Ranged route: every failure falls through to the whole-file route.
  if (auto resolved = backend_local_head(context, revision)) {
    auto events = dump_path_at_revision(context, head_globals(context), *resolved, file_path);
    if (events) {
      // The listing names the path's own node by its last component, and a
      // folder's files below it: only the own node may answer, or a folder
      // would read as the first large file inside it.
      const std::string key = normalised_path_key(fs::path(std::string(file_path)));
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the entire key:
      // "a/b.txt" gives "b.txt", and "b.txt" stays as it is.
      const std::string leaf = key.substr(key.rfind('/') + 1);
      std::vector<DumpEntry> own = dump_entries_from_events(*events);
      std::erase_if(own, [&leaf](const DumpEntry& e) { return e.path != leaf; });
      const auto entry = find_dump_entry(own, leaf);
      // Strictly above the limit: a file of exactly whole_file_limit bytes is returned whole by
      // the other route.
      if (entry && entry->size > whole_file_limit) {
        if (auto address = address_for_node(*events, entry->node)) {
          const std::uint64_t wanted = std::min(entry->size, head_length);
          // Reached when head_length is 0. The listing has already given the size, so no storage
          // call is needed.
          if (wanted == 0) return CappedFileRead{entry->size, false, std::string()};
          if (auto bytes = ranged_read(context, *address, wanted))
            return CappedFileRead{entry->size, false, std::move(*bytes)};
        }
      }
    }
  }
  return whole_file_route(context, revision, file_path, whole_file_limit, head_length);
}

// Passes on the bytes alone, so the result doesn't tell a complete file from the head of a larger
// one; callers that need to know use read_file_capped_at_revision.
std::expected<std::string, vcs::VcsError> read_file_head_at_revision(const BackendReadContext& context,
                                                                     std::string_view revision,
                                                                     std::string_view file_path,
                                                                     std::uint64_t whole_file_limit,
                                                                     std::uint64_t head_length) {
  auto read = read_file_capped_at_revision(context, revision, file_path, whole_file_limit, head_length);
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(read->bytes);
}

}  // namespace tw2::vossel
