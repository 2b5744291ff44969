#include "vossel/write/write_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vossel/io/io_backend.hpp"

#include "vossel/content/chunker.hpp"
#include "vossel/content/content_source.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

using Result = std::expected<FragmentWriteResult, StorageError>;

content::FragmentStoreOptions engine_options(const FragmentWriteOptions& options, const storage::Id16& tail,
                                             const StoreContext& context,
                                             std::shared_ptr<content::FragmentStoreTarget> target) {
  content::FragmentStoreOptions o;
  o.target = std::move(target);
  o.tail = tail;
  // The put compresses, after its presence check and in the server's mode.
  o.compression = storage::CompressionMode::NoCompression;
  o.flags = options.flags;
  o.hash_only = options.hash_only;
  o.budget = context.budget;
  return o;
}

}  // namespace

asio::awaitable<std::expected<FragmentWriteResult, StorageError>> store_leaf_fragment(
    io::Bytes buffer, storage::Id16 tail, FragmentWriteOptions options, StoreContext context,
    std::optional<content::WritePermit> reservation) {
  const auto length = static_cast<std::uint32_t>(buffer.size());
  const storage::Address address{storage::content_hash(buffer), tail};
  FragmentWriteResult result{address, length};
  if (options.hash_only) co_return result;
  if (!reservation) {
    reservation = co_await context.budget_ref().reserve(buffer.size());
  }
  FragmentPut put;
  put.target = std::move(context.target);
  put.payload = std::move(buffer);
  put.address = address;
  put.header = storage::Fragment{options.flags.fragment_flags(), length, length};
  put.reservation = std::move(reservation);
  put.local_payload_wanted = options.flags.keep_payload_locally();
  auto stored = co_await store_put_payload(std::move(put));
  co_return stored;
}

namespace {

// A small regular file read whole on the calling thread: one open, one
// fstat and one read, where the ordinary path hops to the I/O pool for the
// open with its fstat, the read and the close, each queued behind the pool's
// other work (a commit of a thousand small files waited there far longer
// than it read). Anything out of the ordinary (a failed open or read, not a
// regular file, an empty or larger file, one that shrank while read) gives
// nothing and is left to the ordinary path, which decides it as before, with
// its retries and messages. The descriptor lives only while this call blocks
// its worker.
std::optional<io::Bytes> read_small_file_now(const std::filesystem::path& file) {
  auto opened = open_regular_file_now(file);
  if (!opened || opened->size == 0 || opened->size > kSmallFileReadLimit) return std::nullopt;
  io::Bytes bytes(static_cast<std::size_t>(opened->size));
  if (!io::io_backend()->read_into_at(opened->fd.get(), std::span<std::uint8_t>(bytes.data(), bytes.size()), 0))
    return std::nullopt;
  // A write during the read may have torn it; the ordinary path reads again.
  struct stat status {};
  if (::fstat(opened->fd.get(), &status) != 0 ||
      content::content_facts_of(io::file_metadata_from(status)) != opened->facts)
    return std::nullopt;
  return bytes;
}

// Whether `file` still has `facts`; a status that cannot be read counts as a
// change.
asio::awaitable<bool> unchanged_since(const io::IoFile& file, const content::ContentFacts& facts) {
  auto now = co_await file.metadata();
  co_return now && content::content_facts_of(*now) == facts;
}

asio::awaitable<std::expected<FragmentWriteResult, StorageError>> write_opened_file(
    content::OpenedContent opened, const std::filesystem::path& file, storage::Id16 tail,
    FragmentWriteOptions options, StoreContext context) {
  const std::uint64_t size = opened.size;
  if (size == 0) {
    co_return FragmentWriteResult{storage::Address{storage::Hash32{}, tail}, 0};
  }
  auto source = content::file_chunk_source(std::move(opened));
  if (size <= storage::FRAGMENT_SIZE_THRESHOLD) {
    std::optional<content::WritePermit> reservation;
    if (!options.hash_only) reservation = co_await context.budget_ref().reserve(size);
    auto buffer = std::make_shared<io::Bytes>(static_cast<std::size_t>(size));
    auto read = co_await source->read_into(buffer, 0, buffer->size(), 0);
    if (!read) {
      co_return std::unexpected(StorageError(io::io_error_into_traced(read.error(), "read content: " + file.string())));
    }
    io::Bytes bytes = std::move(*buffer);
    auto stored = co_await store_leaf_fragment(std::move(bytes), tail, options, std::move(context),
                                               std::move(reservation));
    co_return stored;
  }
  std::shared_ptr<WriteStoreTarget> target;
  if (!options.hash_only) target = std::make_shared<WriteStoreTarget>(context);
  content::FragmentStoreOptions store_options = engine_options(options, tail, context, target);
  auto root = co_await content::store_file_content(std::move(source), 0, std::move(store_options));
  if (!root) co_return std::unexpected(StorageError(std::move(root.error())));
  FragmentWriteResult result{root->address, size};
  if (target) {
    const ListOutcome lists = target->lists();
    if (lists.any) {
      result.payload_present = lists.root.payload_present && lists.payload_present_all;
      result.evictable = lists.root.evictable && lists.evictable_all;
      result.known_locally = lists.root.known_locally;
      result.resolved_stored = lists.root.resolved_stored;
    }
  }
  co_return result;
}

}  // namespace

std::optional<RegularFileNow> open_regular_file_now(const std::filesystem::path& file) {
  // open() would stop at a NUL byte and read another file; the I/O driver
  // refuses such a path.
  if (file.native().find('\0') != std::string::npos) return std::nullopt;
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return RegularFileNow{std::move(fd), static_cast<std::uint64_t>(status.st_size),
                        content::content_facts_of(io::file_metadata_from(status))};
}

asio::awaitable<std::expected<FragmentWriteResult, StorageError>> write_file_content(std::filesystem::path file,
                                                                                   storage::Id16 tail,
                                                                                   FragmentWriteOptions options,
                                                                                   StoreContext context) {
  auto permit = co_await detail::file_limit().acquire();
  if (!permit.held()) {
    co_return std::unexpected(StorageError::internal(kFileLimitPermitFailed).context(kPermitFailed));
  }
  if (auto small = read_small_file_now(file)) {
    co_return co_await store_leaf_fragment(std::move(*small), tail, options, std::move(context));
  }
  // A file rewritten in place while it is read would be stored as a mix of
  // its old and new bytes, a state it never had, and one truncated meanwhile
  // fails its read: either is read once more from the start, and a file that
  // changes again fails naming it.
  for (int read = 1;; ++read) {
    auto opened = co_await content::open_content_file(content::ContentLocation::path(file));
    if (!opened) co_return std::unexpected(StorageError(std::move(opened.error())));
    const io::IoFile handle = opened->file;
    const content::ContentFacts facts = opened->facts;
    auto written = co_await write_opened_file(std::move(*opened), file, tail, options, context);
    if (co_await unchanged_since(handle, facts)) co_return written;
    if (read == 2) {
      co_return std::unexpected(StorageError::internal(std::string(kFileChangedWhileRead) + ": " + file.string()));
    }
  }
}

}  // namespace vossel::write
