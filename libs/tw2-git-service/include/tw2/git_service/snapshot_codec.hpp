#pragma once
// The encoding of the repository-state records in snapshot files, shared by
// the Git snapshot and the Vossel one: integers little-endian, texts and
// lists with an 8-byte length, optionals and flags as one 0/1 byte,
// enumerations as a 4-byte variant number, records field by field.
//
// The reader's first failure sticks: every value read after it is empty, so
// a decoder reads on and checks once at the end. Every length and count is
// checked against the bytes left before it is used. Not thread-safe: one
// owner per writer or reader.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/text.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "vossel/base/byte_codec.hpp"

namespace tw2::git_service {

enum class SnapshotReadError : std::uint8_t {
  Truncated,       // the input ended inside a value
  BadTag,          // a bool or optional tag byte other than 0 or 1
  BadVariant,      // an enumeration's variant number out of range
  BadText,         // a text that is not UTF-8
  BadNodeId,       // a child, index or tree id outside the node list
  WrongVersion,    // a version other than the reader's
  TrailingBytes,   // bytes after the last field
};
std::string_view snapshot_read_error_text(SnapshotReadError error);

namespace snapshot_codec {

// No count may make the reader reserve more than this many bytes ahead.
inline constexpr std::size_t kReserveBudget = 1 << 20;

class SnapshotWriter {
 public:
  ::vossel::base::ByteWriter out{4096};
  bool bad_path = false;

  void u32(std::uint32_t v) { out.u32(v); }
  void u64(std::uint64_t v) { out.u64(v); }
  void i64(std::int64_t v) { out.i64(v); }
  void flag(bool v) { out.u8(v ? 1 : 0); }
  // A text that is not UTF-8 (a commit message or tag name git keeps as
  // bytes) is stored with its bad bytes replaced: the reader refuses such a
  // text, and one odd name would cost the whole snapshot.
  void text(std::string_view t) {
    if (!git::is_valid_utf8(t)) {
      put_bytes(git::utf8_lossy(t));
      return;
    }
    put_bytes(t);
  }
  // A path must come back as it is, so one that is not UTF-8 fails the save.
  void path(std::string_view t) {
    if (!git::is_valid_utf8(t)) bad_path = true;
    put_bytes(t);
  }
  void put_bytes(std::string_view t) {
    out.u64(t.size());
    out.text(t);
  }
  template <class E>
  void variant(E e) {
    out.u32(static_cast<std::uint32_t>(e));
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& put) {
    flag(v.has_value());
    if (v) put(*v);
  }
  void opt_text(const std::optional<std::string>& v) {
    optional(v, [&](const std::string& t) { text(t); });
  }
  template <class C, class F>
  void list(const C& items, F&& put) {
    out.u64(items.size());
    for (const auto& item : items) put(item);
  }
  void texts(const std::vector<std::string>& items) {
    list(items, [&](const std::string& t) { text(t); });
  }
};

// A reader whose first failure sticks; every value read after it is empty.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  std::optional<SnapshotReadError> error;

  void fail(SnapshotReadError e) {
    if (!error) error = e;
  }
  bool ok() {
    if (!in_.ok()) fail(SnapshotReadError::Truncated);
    return !error;
  }
  bool at_end() { return in_.at_end(); }
  std::size_t remaining() const { return in_.size() - in_.position(); }

  std::uint32_t u32() { return ok() ? in_.u32() : 0; }
  std::uint64_t u64() { return ok() ? in_.u64() : 0; }
  std::int64_t i64() { return ok() ? in_.i64() : 0; }
  bool flag() {
    if (!ok()) return false;
    const std::uint8_t b = in_.u8();
    if (b > 1) fail(SnapshotReadError::BadTag);
    return b == 1;
  }
  std::string text() {
    const std::uint64_t n = u64();
    if (!ok()) return {};
    if (n > remaining()) {
      fail(SnapshotReadError::Truncated);
      return {};
    }
    std::string out(in_.text(static_cast<std::size_t>(n)));
    if (!git::is_valid_utf8(out)) fail(SnapshotReadError::BadText);
    return out;
  }
  template <class E>
  E variant(std::uint32_t count) {
    const std::uint32_t v = u32();
    if (ok() && v >= count) fail(SnapshotReadError::BadVariant);
    return static_cast<E>(v < count ? v : 0);
  }
  template <class T, class F>
  std::optional<T> optional(F&& get) {
    if (!flag() || error) return std::nullopt;
    return get();
  }
  std::optional<std::string> opt_text() {
    return optional<std::string>([&] { return text(); });
  }
  // `element_size`: the element's in-memory size, for the reserve budget.
  template <class T, class F>
  std::vector<T> list(F&& get, std::size_t element_size = sizeof(T)) {
    const std::uint64_t n = u64();
    std::vector<T> out;
    if (!ok()) return out;
    // Every element takes at least one byte: a larger count is damage, and
    // must not make the loop run on.
    if (n > remaining()) {
      fail(SnapshotReadError::Truncated);
      return out;
    }
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveBudget / std::max<std::size_t>(element_size, 1))));
    for (std::uint64_t i = 0; i < n && ok(); ++i) out.push_back(get());
    return out;
  }
  std::vector<std::string> texts() {
    return list<std::string>([&] { return text(); });
  }

 private:
  ::vossel::base::ByteReader in_;
};

// The shared records, in the field order of their declarations.
void put_timeline_commits(SnapshotWriter& w, const std::vector<git::TimelineCommit>& list);
void put_lanes(SnapshotWriter& w, const LaneSets& lanes);
void put_tree(SnapshotWriter& w, const ArenaTree& tree);
void put_changes(SnapshotWriter& w, const ChangesState& changes);  // its first six fields
void put_branch(SnapshotWriter& w, const git::BranchInfo& branch);
void put_repo_info(SnapshotWriter& w, const RepoInfo& info);
void put_pull_state(SnapshotWriter& w, const PullStateInfo& pull);
void put_sparse(SnapshotWriter& w, const SparseSettings& sparse);

std::vector<git::TimelineCommit> get_timeline_commits(SnapshotReader& r);
LaneSets get_lanes(SnapshotReader& r);
// Checks that the stored ids form one tree under the root.
ArenaTree get_tree(SnapshotReader& r);
ChangesState get_changes(SnapshotReader& r);
git::BranchInfo get_branch(SnapshotReader& r);
RepoInfo get_repo_info(SnapshotReader& r);
PullStateInfo get_pull_state(SnapshotReader& r);
SparseSettings get_sparse(SnapshotReader& r);

}  // namespace snapshot_codec
}  // namespace tw2::git_service
