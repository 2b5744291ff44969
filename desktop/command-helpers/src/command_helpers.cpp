/*
 * Converts paths between project and nested-repository form, decodes the timeline argument,
 * normalizes file references and reads file facts in parallel. The path helpers leave their input
 * alone when there is no repository id. Only read_file_facts touches the disk and starts threads,
 * all of which are joined before it returns.
 */
#include "tw2/command_helpers/command_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/scrub.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::command_helpers {
namespace fs = std::filesystem;
using nlohmann::json;

std::expected<std::string, std::string> repo_relative_path(std::string_view repo_id, std::string_view path) {
  if (repo_id.empty() || path.empty()) return std::string(path);
  const fs::path id(repo_id), p(path);
  // A trailing or doubled "/" adds an empty element, not a piece.
  auto pieces = [](const fs::path& text) {
    std::vector<fs::path> out;
    for (const auto& piece : text)
      if (!piece.empty()) out.push_back(piece);
    return out;
  };
  // Compared piece by piece, so "libs/core/" counts as the repository "libs/core" itself and gives
  // the empty string.
  if (pieces(id) == pieces(p)) return std::string();
  // Rooted paths and paths with "." or ".." are refused before the prefix is compared, because
  // "libs/core/../x" begins with "libs/core" yet leads out of it.
  bool plain = !p.has_root_path() && std::none_of(p.begin(), p.end(), [](const fs::path& segment) {
    return segment == "." || segment == "..";
  });
  if (plain)
    if (auto rest = tw2::vcs::path_after_prefix(id, p)) return rest->generic_string();
  return std::unexpected(std::string(path) + " is not inside " + std::string(repo_id));
}

void prefix_path(const std::optional<std::string>& repo_id, std::string& path) {
  if (repo_id) path = tw2::vcs::join_with_slash(*repo_id, path);
}

void prefix_lossy_path(const std::optional<std::string>& repo_id, std::string& path) {
  if (repo_id) path = tw2::vcs::join_with_slash(*repo_id, tw2::logging::to_valid_utf8(path));
}

void prefix_moved_path(const std::optional<std::string>& repo_id, std::string& path,
                       std::optional<std::string>& previous) {
  prefix_path(repo_id, path);
  if (previous) prefix_path(repo_id, *previous);
}

std::expected<TimelineSection, std::string> decode_timeline_section(const json& value) {
  // The shared reader of unit variants, so that this argument fails with the
  // same texts as every other enumeration argument.
  auto index = tw2::dispatch::unit_variant(value, {"local", "remote"});
  if (!index) return std::unexpected(index.error());
  // The index follows the order of the names passed above, so that list and this mapping must
  // change together.
  return *index == 0 ? TimelineSection::Local : TimelineSection::Remote;
}

ProjectFileRef project_file_ref(std::string path, std::string project_id) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return {std::move(path), std::move(project_id)};
}

std::vector<FileFacts> read_file_facts(std::span<const FileFactsItem> items) {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives one thread.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Rounded up, with at least 64 items a piece so that short lists start few threads. On 8
  // threads, 1000 items make 8 pieces of 125, and 100 items make 2 pieces, of 64 and 36.
  const std::size_t chunk = std::max<std::size_t>(64, (items.size() + threads - 1) / threads);
  std::vector<std::vector<FileFacts>> chunks((items.size() + chunk - 1) / chunk);
  // Piece k writes only to chunks[k], so the workers need no lock, and joining the pieces by index
  // restores the input order.
  auto work = [&](std::size_t k) {
    for (std::size_t i = k * chunk; i < std::min(items.size(), (k + 1) * chunk); ++i) {
      // The system call would end the name at the NUL and read another file.
      if (items[i].abs_path.native().find('\0') != std::string::npos) continue;
      struct stat st {};
      if (::stat(items[i].abs_path.c_str(), &st) != 0) continue;
      std::uint64_t mtime = 0;
      if (st.st_mtim.tv_sec >= 0)
        mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
      chunks[k].push_back({items[i].rel_path, static_cast<std::uint64_t>(st.st_size), mtime});
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(chunks.size());
  // Piece 0 is kept for the calling thread. If starting a thread throws, `started` still names the
  // piece that got none, and the loop after work(0) begins there.
  std::size_t started = 1;
  try {
    for (; started < chunks.size(); ++started) pool.emplace_back(work, started);
  } catch (const std::system_error&) {
    // Out of threads: the pieces nobody took are read here, so no item is lost.
  }
  if (!chunks.empty()) work(0);
  for (std::size_t k = started; k < chunks.size(); ++k) work(k);
  // Destroying the jthreads joins them; the results must not be moved out before this.
  pool.clear();
  std::vector<FileFacts> out;
  for (auto& p : chunks) std::move(p.begin(), p.end(), std::back_inserter(out));
  return out;
}

}  // namespace tw2::command_helpers
