/*
 * Turns a path given by a user or tool into a path value relative to a root folder. Path and root
 * are made absolute, the root's components are matched off the front, and the remainder is checked
 * component by component before it becomes a value. Whether letter case matters is the caller's
 * choice through RootCaseRule; the on-disk variant finds it out by probing the file system first.
 * Nothing resolves "." or ".." here, so a ".." left below the root is refused.
 */
#include "vossel/path/relativize.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/case_fold.hpp"
#include "vossel/path/parse_path.hpp"

namespace vossel::path {

namespace {

using error_set::PathError;

PathError relative_invalid_path(std::string text, std::source_location location) {
  return PathError::make(error_set::InvalidPath{std::move(text)}, location);
}

// Valid UTF-8 (no overlong forms, no surrogates); on failure `decoded` holds
// the text as the engine's lossy decoder gives it.
bool check_utf8(std::string_view text, std::string& decoded) {
  if (error_set::is_valid_utf8(text)) return true;
  decoded = error_set::decode_utf8_lossy(text);
  return false;
}

// `text` made absolute against `current_dir` or the process's directory.
std::expected<std::string, PathError> absolute_text(std::string_view text,
                                                    std::optional<std::string_view> current_dir,
                                                    std::source_location location) {
  std::string decoded;
  // The text is checked on its own first, so an error about it does not include the directory.
  if (!check_utf8(text, decoded)) return std::unexpected(relative_invalid_path(std::move(decoded), location));
  if (text.starts_with('/')) return std::string(text);
  std::string base;
  if (current_dir) {
    base.assign(*current_dir);
  } else {
    std::vector<char> buffer(4096);
    // ERANGE means the buffer is too small, so it doubles from 4096 until the path fits; other
    // errors are returned.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) {
        return std::unexpected(PathError::io(std::error_code(errno, std::generic_category()),
                                             "getting the current working directory", location));
      }
      buffer.resize(buffer.size() * 2);
    }
    base.assign(buffer.data());
  }
  if (!base.empty() && !base.ends_with('/')) base.push_back('/');
  base.append(text);
  // The directory was not checked above and may hold bytes that are not UTF-8, so the joined text
  // is checked again.
  if (!check_utf8(base, decoded)) return std::unexpected(relative_invalid_path(std::move(decoded), location));
  return base;
}

// The root is folded once here, so that strip_root_components has to fold only the path's side.
std::string lowered_root(std::string_view absolute_root, RootCaseRule rule) {
  return rule == RootCaseRule::Fold ? case_fold_text(absolute_root) : std::string(absolute_root);
}

std::string_view relative_trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Under Fold, `lowered_root` must already be folded. Components are matched one at a time because
// folding can change a text's length, so an offset in the folded root cannot be used to cut the
// path. With root "/w/repo" and path "/W/Repo/a" the result is "/a", still in the path's own
// spelling and with its leading '/'.
std::optional<std::string_view> strip_root_components(std::string_view path, std::string_view lowered_root,
                                                      RootCaseRule rule) {
  std::string_view rest = path;
  std::size_t start = 0;
  while (start <= lowered_root.size()) {
    const std::size_t end = lowered_root.find('/', start);
    const std::string_view root_component =
        lowered_root.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // One past the size ends the loop after the last component.
    start = end == std::string_view::npos ? lowered_root.size() + 1 : end + 1;
    // Empty components are skipped, so leading, trailing or doubled slashes in the root do not
    // matter.
    if (root_component.empty()) continue;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The path ran out before the root did, so it lies above the root.
    if (rest.empty()) return std::nullopt;
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    const bool equal =
        rule == RootCaseRule::Fold ? case_fold_text(component) == root_component : component == root_component;
    if (!equal) return std::nullopt;
    rest.remove_prefix(component.size());
  }
  return rest;
}

// With root "/w", current directory "/w/lib" and path "src/A.txt", the absolute text is
// "/w/lib/src/A.txt" and the result is "lib/src/A.txt". The root itself gives the empty path
// value.
std::expected<VosselPath, error_set::PathError> relativize_path_under_root(std::string_view root,
                                                                           std::string_view path,
                                                                           RootCaseRule rule,
                                                                           std::optional<std::string_view> current_dir,
                                                                           std::source_location location) {
  // An empty path and "." mean the root, wherever the current directory is.
  if (path.empty() || path == ".") return empty_vossel_path_value();
  auto absolute_path = absolute_text(path, current_dir, location);
  if (!absolute_path) return std::unexpected(std::move(absolute_path).error());
  auto absolute_root = absolute_text(root, current_dir, location);
  if (!absolute_root) return std::unexpected(std::move(absolute_root).error());

  const std::string lowered = lowered_root(*absolute_root, rule);
  const auto rest = strip_root_components(*absolute_path, lowered, rule);
  if (!rest) return std::unexpected(relative_invalid_path(*absolute_path, location));
  const std::string_view relative = relative_trim_slashes(*rest);
  if (relative.empty() || relative == ".") return empty_vossel_path_value();

  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view component =
        relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refusing a component ending in '.' is what stops ".." here: "/w/../x" under "/w" leaves
    // "../x", which fails on its first component.
    if (refused_path_component(component)) return std::unexpected(relative_invalid_path(std::string(relative), location));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Path values hold 32-bit offsets and end the process beyond them; text
  // from outside is refused instead, named by its start.
  constexpr std::size_t kMaxPathTextBytes = 0xFFFFFFFFu;
  const auto too_long = [&] {
    return std::unexpected(relative_invalid_path(std::string(relative.substr(0, 256)) + "...", location));
  };
  if (relative.size() > kMaxPathTextBytes) return too_long();
  VosselPathBuf buf = new_vossel_path_buf(relative.size());
  vossel_path_push_segment(buf, relative);
  // The folded key can be longer than the display text, so it is measured separately once built.
  if (buf.key.size() > kMaxPathTextBytes) return too_long();
  return new_shared_path_pair(std::move(buf));
}

// Exact is the answer whenever folding is not proven, so in doubt a path spelled differently from
// the root is refused rather than matched.
asio::awaitable<RootCaseRule> probe_root_case_rule(io::IoDriver driver, std::string root) {
  if (co_await io::io_driver_case_sensitivity(driver, root) == 1) co_return RootCaseRule::Exact;
  // Respell the deepest component that has letters: on a folding file
  // system both spellings reach the same folder.
  std::string variant = root;
  std::size_t end = variant.size();
  // Walks from the last component towards the front. In "/mnt/42" the part "42" has no letters, so
  // `end` moves to 4 and "mnt" is flipped, giving "/MNT/42".
  while (end > 0) {
    const std::size_t slash = variant.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    bool flipped = false;
    for (std::size_t i = begin; i < end; ++i) {
      char& c = variant[i];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        // ASCII upper and lower case differ only in the bit 0x20, so this swaps them: 'a' is 0x61
        // and 'A' is 0x41.
        c = static_cast<char>(c ^ 0x20);
        flipped = true;
      }
    }
    if (flipped) break;
    if (slash == std::string::npos) co_return RootCaseRule::Exact;
    end = slash;
  }
  // The front was reached without finding a letter, as with "/" or "/42", so there is no second
  // spelling to try.
  if (end == 0) co_return RootCaseRule::Exact;
  auto identity = co_await io::io_driver_path_identity(driver, root, variant);
  // A failed lookup counts as Exact too; on a file system that tells the spellings apart, the
  // variant may simply not exist.
  co_return identity && *identity == io::PathIdentity::Same ? RootCaseRule::Fold : RootCaseRule::Exact;
}

// The strings are taken by value because the coroutine can be suspended while the caller's own go
// away; `cwd` views the copy held here.
asio::awaitable<std::expected<VosselPath, error_set::PathError>> relativize_path_under_root_on_disk(
    io::IoDriver driver, std::string root, std::string path, std::optional<std::string> current_dir) {
  const std::optional<std::string_view> cwd =
      current_dir ? std::optional<std::string_view>(*current_dir) : std::nullopt;
  if (path.empty() || path == ".") co_return empty_vossel_path_value();
  // The root is made absolute before the probe, so the probe and the final match work on the same
  // folder. relativize_path_under_root then takes it unchanged.
  auto absolute_root = absolute_text(root, cwd, std::source_location::current());
  if (!absolute_root) co_return std::unexpected(std::move(absolute_root).error());
  const RootCaseRule rule = co_await probe_root_case_rule(driver, *absolute_root);
  co_return relativize_path_under_root(*absolute_root, path, rule, cwd);
}

}  // namespace vossel::path
