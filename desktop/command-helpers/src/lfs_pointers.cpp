/*
 * Narrows changed files down to the paths whose blobs are LFS pointers to wanted objects. Blob ids
 * are deduplicated, sizes select the candidates, and parsed pointers are matched against the
 * object ids. The resulting map, keyed by blob id, then drives the walk over the records that
 * yields paths. The two step functions keep their progress in the caller's index and set, so both
 * must be passed back unchanged between calls.
 */
#include "tw2/command_helpers/lfs_pointers.hpp"

#include <charconv>

#include "tw2/logging/scrub.hpp"

namespace tw2::command_helpers {

namespace {

constexpr std::string_view kVersionLine = "version https://git-lfs.github.com/spec/v1\n";
static_assert(kVersionLine.size() == 43);  // 42 bytes and the line feed

// The UTF-8 forms of the Unicode White_Space characters. The text is valid
// UTF-8 by now, so a match at either end is a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Repeats until a full pass removes nothing, since stripping one character can expose another that
// stands earlier in the table. Text made only of white space ends up empty.
std::string_view trim(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), more = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), more = true;
    }
  }
  return s;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed here; "+12" reads as 12, while "++12" and
  // "-1" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: 18446744073709551616, one above the 64-bit maximum, gives
  // nothing instead of a wrapped size.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string_view> next_unseen_blob_id(std::span<const ChangedFile> files, std::size_t& next,
                                                    std::unordered_set<std::string>& seen) {
  while (next < files.size()) {
    // The index moves on before the test, so the next call resumes after the returned record.
    const auto& id = files[next++].blob_id;
    if (seen.insert(id).second) return std::string_view(id);
  }
  return std::nullopt;
}

std::vector<std::string_view> distinct_blob_ids(std::span<const ChangedFile> files,
                                                std::unordered_set<std::string>& seen) {
  std::vector<std::string_view> out;
  std::size_t next = 0;
  while (auto id = next_unseen_blob_id(files, next, seen)) out.push_back(*id);
  return out;
}

std::vector<std::string> select_pointer_candidates(const std::map<std::string, std::uint64_t>& sizes) {
  std::vector<std::string> out;
  for (const auto& [id, size] : sizes)
    if (size <= kPointerCandidateMaxSize) out.push_back(id);
  return out;
}

std::optional<LfsPointer> parse_lfs_pointer(std::string_view bytes) {
  // The version line is 42 bytes; its line feed need not be there for a bare line.
  if (bytes.size() < 42 || bytes.substr(0, 42) != kVersionLine.substr(0, 42)) return std::nullopt;
  if (tw2::logging::to_valid_utf8(bytes) != bytes) return std::nullopt;
  // The last line of each kind wins. An unreadable later size line also clears an earlier good
  // one, and the pointer is then rejected.
  std::optional<std::string> oid;
  std::optional<std::uint64_t> size;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    // A last line without a line feed is still read; emptying `bytes` then ends the loop.
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (line.size() > 10 && line.starts_with("oid sha256:")) oid = "sha256:" + std::string(trim(line.substr(11)));
    else if (line.size() >= 5 && line.starts_with("size ")) size = parse_size(trim(line.substr(5)));
  }
  if (!oid || !size) return std::nullopt;
  return LfsPointer{*oid, *size};
}

std::unordered_map<std::string, PointerRecord> match_pointers_to_objects(
    std::span<const std::pair<std::string, std::string>> blobs, const std::unordered_set<std::string>& object_ids) {
  std::unordered_map<std::string, PointerRecord> out;
  for (const auto& [blob_id, bytes] : blobs) {
    auto pointer = parse_lfs_pointer(bytes);
    if (!pointer) continue;
    // Drops the 7 bytes of "sha256:" and lowers the hex, so "sha256:AB12" is looked up as "ab12".
    // The ids in `object_ids` must therefore be bare lower-case hex.
    std::string id = pointer->oid.substr(7);
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (object_ids.contains(id)) out[blob_id] = PointerRecord{id, pointer->size};
  }
  return out;
}

std::optional<MatchedPath> next_matched_path(std::span<const ChangedFile> files, std::size_t& next,
                                             const std::unordered_map<std::string, PointerRecord>& matches,
                                             std::unordered_set<std::string>& seen_paths) {
  while (next < files.size()) {
    const auto& file = files[next++];
    auto match = matches.find(file.blob_id);
    if (match == matches.end()) continue;
    // The path is marked as seen only after its blob matched. A record with an unmatched blob thus
    // does not use up its path, and a later record of the same path can still be yielded.
    if (!seen_paths.insert(file.path).second) continue;
    return MatchedPath{file.path, match->second};
  }
  return std::nullopt;
}

}  // namespace tw2::command_helpers
