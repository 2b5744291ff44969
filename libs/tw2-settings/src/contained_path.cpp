#include "tw2/settings/contained_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace tw2::settings {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

}  // namespace

std::optional<fs::path> followed_for_write(const fs::path& path) {
  // The current folder may be gone (removed while the program ran): a
  // relative path then names nothing, and the throwing form would escape.
  std::error_code here_error;
  const fs::path start = path.is_absolute() ? path : fs::current_path(here_error) / path;
  if (here_error) return std::nullopt;
  std::deque<fs::path> rest(start.begin(), start.end());
  fs::path out;
  int links = 0;
  while (!rest.empty()) {
    fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part == "/") {
      out = "/";
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      rest.insert(rest.begin(), target.begin(), target.end());
      continue;  // a relative target goes on from `out`, the link's folder
    }
    out = std::move(next);
  }
  return out;
}

bool write_leads_outside(const fs::path& root, const fs::path& path) {
  const auto base = followed_for_write(root);
  const auto target = followed_for_write(path);
  if (!base || !target) return true;
  return std::mismatch(base->begin(), base->end(), target->begin(), target->end()).first != base->end();
}

}  // namespace tw2::settings
