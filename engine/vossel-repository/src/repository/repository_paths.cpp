#include "vossel/repository/repository_paths.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/repository/global_folders.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A URL's path as URL parsers give it: "." segments dropped and ".." ones
// taking the segment before them along (never above the root), "%2e"
// counting as a dot. Otherwise "host/team/.." would name the repository
// "team/.." instead of none.
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t at = 1;  // past the leading '/'
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool last = slash == std::string_view::npos;
    const bool single = segment == "." || equals_ignoring_case(segment, "%2e");
    const bool twice = segment == ".." || equals_ignoring_case(segment, ".%2e") ||
                       equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
    if (twice) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

RepositoryResult<void> require_utf8_repository_path(std::string_view path) {
  // The system reads a path only up to its first NUL: "w\0x" would have the
  // call make or remove folders at "w" while its checks look at "w\0x".
  if (error_set::is_valid_utf8(path) && path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(RepositoryError::make(error_set::InvalidPath{error_set::decode_utf8_lossy(path)}));
}

RepositoryResult<void> check_instance_not_nested(const fs::path& target) {
  std::error_code ec;
  for (fs::path at = target.parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::is_directory(at / ".vossel", ec) || fs::is_directory(at / ".kvt", ec))
      return std::unexpected(RepositoryError::make(error_set::InvalidArguments{
          "unable to put an instance at " + target.string() + " inside the repository at " + at.string() +
          ": an instance cannot be nested in another repository"}));
    if (at == at.parent_path()) break;
  }
  return {};
}

bool claim_new_repository_folder(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  // mkdir(2) underneath: of two makers at once exactly one is told it made it.
  const bool made = fs::create_directory(target / ".vossel", ec);
  return made || ec;
}

asio::awaitable<bool> may_replace_repository_folder(fs::path target, fs::path folder) {
  if (!folder.has_parent_path() || folder.parent_path().lexically_normal() != target.lexically_normal()) co_return false;
  auto loaded = co_await load_repository_config_in(folder);
  if (!loaded) co_return true;
  co_return !loaded->vfs || loaded->vfs->vfs_type == config::VfsType::None;
}

RepositoryResult<RemoteRepositoryAddress> parse_remote_repository_address(std::string_view text, bool bare_names) {
  const auto invalid = [] { return std::unexpected(RepositoryError::internal("Invalid URL")); };
  std::string url(text);
  if (url.find("://") == std::string::npos) {
    if (bare_names) return RemoteRepositoryAddress{"", url};
    url = "vossels://" + url;
  }
  // As URL parsers do: tabs and line breaks go wherever they are, spaces
  // and control characters at either end (a pasted address's line feed).
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  url.erase(std::find_if_not(url.rbegin(), url.rend(), outer).base(), url.end());
  url.erase(url.begin(), std::find_if_not(url.begin(), url.end(), outer));
  const std::size_t scheme_end = url.find("://");
  // Schemes are case-insensitive; URL parsers keep them lower-cased.
  std::string scheme = url.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return invalid();
  const std::size_t authority_start = scheme_end + 3;
  // The authority ends at the path, the query or the fragment; an address
  // with no path before its query names no repository.
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::size_t path_start =
      authority_end != std::string::npos && url[authority_end] == '/' ? authority_end : std::string::npos;
  std::string authority = url.substr(authority_start, authority_end == std::string::npos
                                                          ? std::string::npos
                                                          : authority_end - authority_start);
  // Credentials are never part of the server address.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority, port;
  // An IPv6 address keeps its colons: the port comes after its bracket.
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string::npos) return invalid();
  if (const auto colon = authority.find(':', host_end); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return invalid();
    // Port numbers end at 65535; a longer digit run must not overflow.
    const auto digits = port.find_first_not_of('0');
    port = digits == std::string::npos ? (port.empty() ? "" : "0") : port.substr(digits);
    if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) return invalid();
  }
  if (host.empty()) return invalid();
  // Characters no host may hold; brackets only around an IPv6 address.
  const bool bracketed = host.front() == '[' && host.back() == ']';
  if (std::any_of(host.begin(), host.end(), [&](unsigned char c) {
        return c <= 0x20 || c == 0x7F || std::string_view("<>^|\\").find(char(c)) != std::string_view::npos ||
               ((c == '[' || c == ']') && !bracketed);
      }))
    return invalid();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  RemoteRepositoryAddress out;
  out.remote_url = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  if (path_start != std::string::npos) {
    const std::size_t path_end = url.find_first_of("?#", path_start);
    const std::string path = without_dot_segments(
        std::string_view(url).substr(path_start, path_end == std::string::npos ? std::string::npos : path_end - path_start));
    if (const std::size_t first = path.find_first_not_of('/'); first != std::string::npos) out.name = path.substr(first);
  }
  while (!out.name.empty() && out.name.back() == '/') out.name.pop_back();
  if (out.name.empty()) return invalid();
  return out;
}

}  // namespace vossel::repository
