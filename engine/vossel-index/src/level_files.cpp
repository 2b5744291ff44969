#include "vossel/index/level_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "pool_job.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_write_job.hpp"
#include "vossel/index/level_header.hpp"
#include "vossel/io/directory_listing.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::index {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFanOutTarget = "vossel_storage::local::fan_out";

bool is_lower_hex_pair(std::string_view text) {
  return storage::parse_hex_byte_name(text).has_value();
}

// "index_" + two lower-case hex digits.
std::optional<std::uint8_t> bucket_of_name(std::string_view name) {
  if (name.size() != 8 || !name.starts_with("index_")) return std::nullopt;
  return storage::parse_hex_byte_name(name.substr(6));
}

bool is_stale_temporary(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.ends_with(".new")) stem = stem.substr(0, stem.size() - 4);
  return stem == "level" || stem == "level.pending" || bucket_of_name(stem).has_value();
}

bool is_bucket_file_name(std::string_view name) { return name.size() == 8 && name.starts_with("index_"); }

// read_level_header on the calling I/O thread.
std::expected<std::optional<std::uint32_t>, StoreError> read_level_header_now(const io::PsyncBackend& driver,
                                                                              const fs::path& path) {
  auto bytes = driver.read_whole_file(path.native());
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<std::uint32_t>();
    return std::unexpected(io_store_error(bytes.error()));
  }
  auto header = LevelHeader::decode(*bytes);
  if (!header) return std::unexpected(message_error(header.error()));
  return std::optional<std::uint32_t>(header->bucket_count);
}

// read_level_header_now for `name` below the folder `dir_fd` (-1: none, read
// by `path`). Level files are a few bytes, written whole and renamed into
// place, so a read shorter than the buffer is the whole file; anything else
// (a failed open other than not found, a failed or empty read, a large or odd
// file) is read again by path, so its outcome is exactly the plain read's.
// The path `group_dir`/`leaf` is built only for the read by path: the open
// asks 256 groups, and each path built costs a parse of its components.
std::expected<std::optional<std::uint32_t>, StoreError> read_level_header_below(const io::PsyncBackend& driver,
                                                                                int dir_fd, const std::string& name,
                                                                                const fs::path& group_dir,
                                                                                const char* leaf) {
  if (dir_fd < 0) return read_level_header_now(driver, group_dir / leaf);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::uint32_t>();
    return read_level_header_now(driver, group_dir / leaf);
  }
  std::array<std::uint8_t, 256> bytes;
  ssize_t got;
  do {
    got = ::pread(fd, bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0 || static_cast<std::size_t>(got) >= bytes.size()) return read_level_header_now(driver, group_dir / leaf);
  auto header = LevelHeader::decode(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(got)));
  if (!header) return std::unexpected(message_error(header.error()));
  return std::optional<std::uint32_t>(header->bucket_count);
}

// What the group-open job found: the level, or (neither set) that a
// transition is pending, which the caller rolls forward.
struct GroupLevelProbe {
  std::optional<GroupLevel> level;
  std::optional<StoreError> error;
};

// The steps of open_group_level up to the roll-forward, as one job: a store
// opens its 256 groups side by side, and a trip to the I/O pool per file
// made the open cost several times what its system calls do. With the
// index folder open (`index_fd`, `group_name` the group's name in it) the
// files are opened relative to it, and the folder's status is asked only
// when "level.pending" cannot be read: a missing folder reads as a missing
// "level.pending", as before.
GroupLevelProbe probe_group_level_now(const fs::path& group_dir, int index_fd = -1, std::string_view group_name = {}) {
  const auto driver = io::default_io_driver();
  GroupLevelProbe probe;
  const bool below = index_fd >= 0;
  std::string name;
  name.reserve(group_name.size() + 16);
  name.append(group_name).append("/level.pending");
  auto pending = read_level_header_below(*driver, below ? index_fd : -1, name, group_dir, "level.pending");
  if (!pending || !below) {
    auto status = driver->file_stat(group_dir.native());
    if (!status && !status.error().is_not_found()) {
      probe.error = with_context(io_store_error(status.error()), "Failed to read group directory");
      return probe;
    }
    if (!status) {
      pending = std::optional<std::uint32_t>();
    } else if (!pending) {
      probe.error = with_context(std::move(pending.error()), "Failed to recover pending level transition for group");
      return probe;
    }
  }
  if (*pending) return probe;
  name.resize(group_name.size() + 6);  // "/level"
  auto marker = read_level_header_below(*driver, below ? index_fd : -1, name, group_dir, "level");
  if (!marker) {
    probe.error = with_context(std::move(marker.error()), "Failed to read level marker for group");
    return probe;
  }
  if (*marker) {
    probe.level = GroupLevel{GroupLevel::Kind::Marker, **marker};
    return probe;
  }
  io::DirectoryListing listing;
  auto listed = io::list_directory_into(group_dir.native(), listing, is_bucket_file_name);
  // A name found before a failure decides, as it would have one entry at a time.
  if (!listing.entries.empty()) {
    probe.level = GroupLevel{GroupLevel::Kind::BucketFilesWithoutMarker, 0};
  } else if (!listed && !listed.error().is_not_found()) {
    probe.error = with_context(io_store_error(listed.error()), "Failed to read level marker for group");
  } else {
    probe.level = GroupLevel{};
  }
  return probe;
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::uint32_t>, StoreError>> read_level_header(fs::path path) {
  using Result = std::expected<std::optional<std::uint32_t>, StoreError>;
  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(), path);
  if (!bytes) {
    if (bytes.error().is_not_found()) co_return Result(std::nullopt);
    co_return std::unexpected(io_store_error(bytes.error()));
  }
  auto header = LevelHeader::decode(**bytes);
  if (!header) co_return std::unexpected(message_error(header.error()));
  co_return Result(header->bucket_count);
}

asio::awaitable<std::expected<void, StoreError>> write_level_header(fs::path path, std::uint32_t bucket_count) {
  const auto header = LevelHeader{bucket_count}.encode();
  std::move_only_function<io::IoResult<void>()> job = [path, header]() {
    PieceSource pieces = [&](std::uint64_t skip) {
      return bucket_pieces(skip, std::span<const std::uint8_t>(header), std::span<const std::uint8_t>());
    };
    BucketWriteTarget target{path, fs::path(path.native() + ".tmp")};
    return write_bucket_pieces(target, io::FileOpenOptions::create_truncate(), header.size(), pieces, true);
  };
  auto r = co_await run_io_job<void>(std::move(job));
  if (!r) co_return std::unexpected(io_store_error(r.error()));
  co_return std::expected<void, StoreError>();
}

asio::awaitable<std::expected<void, StoreError>> write_level_marker(fs::path group_dir, std::uint32_t bucket_count) {
  co_return co_await write_level_header(group_dir / "level", bucket_count);
}

asio::awaitable<std::expected<void, StoreError>> write_level_pending(fs::path group_dir, std::uint32_t bucket_count) {
  co_return co_await write_level_header(group_dir / "level.pending", bucket_count);
}

asio::awaitable<std::expected<void, StoreError>> delete_level_pending(fs::path group_dir) {
  auto r = co_await io::io_driver_remove_file(io::default_io_driver(), group_dir / "level.pending");
  if (!r && !r.error().is_not_found()) co_return std::unexpected(io_store_error(r.error()));
  co_return std::expected<void, StoreError>();
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, StoreError>> run_level_fan_out(fs::path group_dir) {
  using Result = std::expected<std::optional<std::uint32_t>, StoreError>;
  auto pending = co_await read_level_header(group_dir / "level.pending");
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (!*pending) co_return Result(std::nullopt);
  const std::uint32_t target = **pending;
  auto driver = io::default_io_driver();
  for (std::uint32_t b = 0; b < target; ++b) {
    const fs::path from = new_bucket_path(group_dir, b);
    const fs::path to = group_dir / bucket_file_name(b);
    auto r = co_await io::io_driver_rename(driver, from, to);
    if (r || r.error().is_not_found()) continue;
    VOSSEL_LOG(base::kLogError, kFanOutTarget,
               "Recovery rename " + from.string() + " -> " + to.string() + " failed: " + r.error().display());
    co_return std::unexpected(io_store_error(r.error()));
  }
  if (auto r = co_await write_level_marker(group_dir, target); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await delete_level_pending(group_dir); !r) co_return std::unexpected(std::move(r.error()));
  co_return Result(target);
}

asio::awaitable<std::expected<void, StoreError>> roll_group_forward(Group& group) {
  if (!group.directory) co_return std::expected<void, StoreError>();
  auto rolled = co_await run_level_fan_out(*group.directory);
  if (!rolled) co_return std::unexpected(std::move(rolled.error()));
  if (*rolled) {
    group.committed_bucket_count = **rolled;
    group.pending_bucket_count = 0;
  }
  co_return std::expected<void, StoreError>();
}

asio::awaitable<std::expected<GroupLevel, StoreError>> read_group_level(fs::path group_dir) {
  auto marker = co_await read_level_header(group_dir / "level");
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  if (*marker) co_return GroupLevel{GroupLevel::Kind::Marker, **marker};
  auto stream = co_await io::io_driver_read_dir(io::default_io_driver(), group_dir);
  if (!stream) {
    if (stream.error().is_not_found()) co_return GroupLevel{};
    co_return std::unexpected(io_store_error(stream.error()));
  }
  while (auto item = co_await stream->next_entry()) {
    if (!*item) co_return std::unexpected(io_store_error(item->error()));
    if (is_bucket_file_name((*item)->name)) co_return GroupLevel{GroupLevel::Kind::BucketFilesWithoutMarker, 0};
  }
  co_return GroupLevel{};
}

namespace {

// The roll-forward and the second read, for a group the probe found pending.
asio::awaitable<std::expected<GroupLevel, StoreError>> open_pending_group_level(fs::path group_dir) {
  auto rolled = co_await run_level_fan_out(group_dir);
  if (!rolled)
    co_return std::unexpected(with_context(std::move(rolled.error()), "Failed to recover pending level transition for group"));
  auto level = co_await read_group_level(group_dir);
  if (!level) co_return std::unexpected(with_context(std::move(level.error()), "Failed to read level marker for group"));
  co_return *level;
}

}  // namespace

asio::awaitable<std::expected<GroupLevel, StoreError>> open_group_level(fs::path group_dir) {
  std::vector<fs::path> dirs{std::move(group_dir)};
  auto levels = co_await open_group_levels(std::move(dirs));
  co_return std::move(levels.front());
}

asio::awaitable<std::expected<GroupLevel, StoreError>> open_unlisted_group_level(fs::path group_dir) {
  auto level = co_await open_group_level(group_dir);
  // Only a failure asks what the name is: a folder keeps the failure.
  if (level) co_return level;
  auto status = co_await io::io_driver_file_stat(io::default_io_driver(), group_dir);
  if (status && status->kind != io::FileKind::Directory) co_return GroupLevel{};
  co_return level;
}

asio::awaitable<std::vector<std::expected<GroupLevel, StoreError>>> open_group_levels(std::vector<fs::path> group_dirs) {
  using Probes = std::vector<GroupLevelProbe>;
  std::move_only_function<io::IoResult<Probes>()> job = [group_dirs]() -> io::IoResult<Probes> {
    Probes probes;
    probes.reserve(group_dirs.size());
    // The groups of one store share a folder: opened once, it spares every
    // file open the walk down the whole path.
    const fs::path parent = group_dirs.empty() ? fs::path() : group_dirs.front().parent_path();
    int index_fd = -1;
    if (!parent.empty()) {
      do {
        index_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } while (index_fd < 0 && errno == EINTR);
    }
    // A group folder directly below `parent`, compared as text: the path
    // operations parse every component, for each of 256 groups.
    const std::string& base = parent.native();
    auto name_below_parent = [&](const fs::path& dir) -> std::optional<std::string_view> {
      const std::string_view text = dir.native();
      if (base.empty() || text.size() <= base.size() + 1 || !text.starts_with(base) || text[base.size()] != '/')
        return std::nullopt;
      const std::string_view rest = text.substr(base.size() + 1);
      if (rest.find('/') != std::string_view::npos || rest == "." || rest == "..") return std::nullopt;
      return rest;
    };
    for (const auto& dir : group_dirs) {
      const auto name = index_fd >= 0 ? name_below_parent(dir) : std::nullopt;
      if (name)
        probes.push_back(probe_group_level_now(dir, index_fd, *name));
      else
        probes.push_back(probe_group_level_now(dir));
    }
    if (index_fd >= 0) ::close(index_fd);
    return probes;
  };
  auto probes = co_await run_io_job<Probes>(std::move(job));
  std::vector<std::expected<GroupLevel, StoreError>> out;
  out.reserve(group_dirs.size());
  for (std::size_t i = 0; i < group_dirs.size(); ++i) {
    if (!probes) {
      out.push_back(std::unexpected(with_context(io_store_error(probes.error()), "Failed to read group directory")));
      continue;
    }
    auto& probe = (*probes)[i];
    if (probe.error)
      out.push_back(std::unexpected(std::move(*probe.error)));
    else if (probe.level)
      out.push_back(*probe.level);
    else {
      auto rolled = co_await open_pending_group_level(group_dirs[i]);
      out.push_back(std::move(rolled));
    }
  }
  co_return out;
}

asio::awaitable<std::expected<void, StoreError>> remove_stale_group_files(fs::path group_dir, BucketSet keep) {
  auto driver = io::default_io_driver();
  auto stream = co_await io::io_driver_read_dir(driver, group_dir);
  if (!stream) co_return std::unexpected(io_store_error(stream.error()));
  std::vector<std::string> stale_new;
  std::vector<std::string> stale_tmp;
  while (auto item = co_await stream->next_entry()) {
    if (!*item) co_return std::unexpected(io_store_error(item->error()));
    const std::string& name = (*item)->name;
    if (name.size() == 12 && name.ends_with(".new")) {
      if (auto b = bucket_of_name(std::string_view(name).substr(0, 8)); b && !keep[*b]) stale_new.push_back(name);
    } else if (is_stale_temporary(name)) {
      stale_tmp.push_back(name);
    }
  }
  for (const auto& name : stale_new) {
    auto r = co_await io::io_driver_remove_file(driver, group_dir / name);
    if (!r && !r.error().is_not_found()) co_return std::unexpected(io_store_error(r.error()));
  }
  for (const auto& name : stale_tmp) (void)co_await io::io_driver_remove_file(driver, group_dir / name);
  co_return std::expected<void, StoreError>();
}

asio::awaitable<std::optional<std::array<bool, kGroupCount>>> list_group_folders(fs::path index_dir) {
  using Present = std::array<bool, kGroupCount>;
  // One job, and a status query only for names of groups.
  std::move_only_function<io::IoResult<Present>()> job = [index_dir]() -> io::IoResult<Present> {
    io::DirectoryListing listing;
    if (auto listed = io::list_directory_into(index_dir.native(), listing, is_lower_hex_pair, io::ListedStatus::TypeOnly);
        !listed)
      return std::unexpected(std::move(listed).error());
    const auto driver = io::default_io_driver();
    Present present{};
    for (const auto& entry : listing.entries) {
      // A group whose kind cannot be told is not taken for absent, or its
      // buckets would go unseen: every group is probed, as after a failed
      // listing, and the probe says what is there.
      if (!entry.has_status) {
        present.fill(true);
        return present;
      }
      const std::string_view name = listing.name(entry);
      bool directory = entry.status.kind == io::FileKind::Directory;
      if (S_ISLNK(entry.status.mode)) {  // a link counts by what it points at
        auto target = driver->file_stat((index_dir / name).native());
        directory = target && target->kind == io::FileKind::Directory;
      }
      if (directory) present[*storage::parse_hex_byte_name(name)] = true;
    }
    return present;
  };
  auto present = co_await run_io_job<Present>(std::move(job));
  if (!present) co_return std::nullopt;
  co_return *present;
}

asio::awaitable<std::expected<void, StoreError>> ensure_level_marker(Group& group) {
  const auto count = group.bucket_count.load();
  if (!group.directory || group.committed_bucket_count.load() != 0 || group.pending_bucket_count.load() != 0 ||
      count == 256)
    co_return std::expected<void, StoreError>();
  auto made = co_await io::io_driver_create_dir_all(io::default_io_driver(), *group.directory);
  if (!made) co_return std::unexpected(io_store_error(made.error()));
  if (auto r = co_await write_level_marker(*group.directory, static_cast<std::uint32_t>(count)); !r)
    co_return std::unexpected(std::move(r.error()));
  group.committed_bucket_count = count;
  co_return std::expected<void, StoreError>();
}

}  // namespace vossel::index
