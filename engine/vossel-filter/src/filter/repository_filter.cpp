#include "vossel/filter/repository_filter.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "filter_lines.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_text.hpp"

namespace vossel::filter {
namespace {

// The whole file, or none when opening or any read fails: a file cut short
// by a read error must not pass for one with fewer rules.
// Only a regular file is read, opened without waiting: the ignore file sits
// in the working copy, where a named pipe would hold every scan at the open.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<FilterRuleSet, error_set::PathFilterError> load_filter_file(const std::filesystem::path& path) {
  // A missing or unreadable file means no rules, not a failed open.
  const std::optional<std::string> bytes = read_whole_file(path);
  if (!bytes) return FilterRuleSet{};
  return parse_path_filter(*bytes, path.string());
}

std::expected<RepositoryFilter, error_set::PathFilterError> add_builtin_exclusions(
    FilterRuleSet ignore, const std::filesystem::path& view_file) {
  for (std::string_view rule : {".kvt", ".vossel", "*~mine", "*~theirs", "*~base", "*.~vosseltemp"}) {
    add_exclusion_rule(ignore, rule);
  }
  auto view = load_filter_file(view_file);
  if (!view) return std::unexpected(std::move(view.error()));
  RepositoryFilter filter;
  filter.ignore = std::move(ignore);
  filter.view = std::move(*view);
  return filter;
}

std::expected<void, error_set::PathFilterError> add_instance_ignore_rules(RepositoryFilter& filter,
                                                                          const std::filesystem::path& ignore_file) {
  const std::optional<std::string> bytes = read_whole_file(ignore_file);
  if (!bytes) return {};
  auto text = decode_filter_text(*bytes);
  if (!text) {
    return std::unexpected(error_set::PathFilterError::internal(ignore_file.string() + ": " + text.error()));
  }
  std::size_t pos = 0;
  std::uint32_t line_number = 0;
  FilterLine line;
  while (next_filter_line(*text, pos, line_number, line)) {
    if (line.inclusion) {
      VOSSEL_LOG(base::kLogError, kFilterLogTarget,
                 "Skipping line " + std::to_string(line.number) + " of " + ignore_file.string() + ", !" +
                     std::string(line.written) + ": an instance's ignore rules cannot re-include");
      continue;
    }
    add_exclusion_rule(filter.ignore, line.text);
  }
  return {};
}

std::expected<RepositoryFilter, error_set::PathFilterError> compose_repository_filter(
    const std::optional<IgnoreText>& ignore_text, const std::filesystem::path& view_file,
    const std::filesystem::path& instance_ignore_file) {
  FilterRuleSet ignore;
  if (ignore_text) {
    auto parsed = parse_path_filter(ignore_text->text, ignore_text->source);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    ignore = std::move(*parsed);
  }
  auto filter = add_builtin_exclusions(std::move(ignore), view_file);
  if (!filter) return filter;
  if (auto added = add_instance_ignore_rules(*filter, instance_ignore_file); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return filter;
}

std::optional<IgnoreText> read_working_copy_ignore_text(const std::filesystem::path& working_copy) {
  for (std::string_view name : {kIgnoreFileName, kLegacyIgnoreFileName}) {
    const std::filesystem::path file = working_copy / name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    // One that cannot be read holds no rules, and still hides the older name.
    std::optional<std::string> bytes = read_whole_file(file);
    return IgnoreText{bytes ? std::move(*bytes) : std::string(), file.string()};
  }
  return std::nullopt;
}

std::expected<RepositoryFilter, error_set::PathFilterError> load_view_filter_for_clone(
    const std::filesystem::path& filter_file) {
  auto view = load_filter_file(filter_file);
  if (!view) return std::unexpected(std::move(view.error()));
  RepositoryFilter filter;
  filter.view = std::move(*view);
  return filter;
}

std::expected<std::string, std::error_code> make_temp_file_name(std::string_view base) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(base);
  name += '-';
  std::size_t made = 0;
  while (made < 16) {
    std::array<unsigned char, 32> bytes{};
    const ssize_t got = getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      // Only an interrupted call is worth repeating; any other failure would
      // repeat for ever.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    for (ssize_t i = 0; i < got && made < 16; ++i) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (bytes[static_cast<std::size_t>(i)] >= 248) continue;
      name += kAlphabet[bytes[static_cast<std::size_t>(i)] % kAlphabet.size()];
      ++made;
    }
  }
  name += ".~vosseltemp";
  return name;
}

}  // namespace vossel::filter
