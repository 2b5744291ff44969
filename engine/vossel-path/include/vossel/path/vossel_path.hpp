#pragma once
// The engine's repository-relative path value and its builder.
//
// A `VosselPath` names a file or folder inside a repository: '/'-separated,
// relative to the root, the empty text being the root itself. It carries two
// texts of the same path: the display text, spelled as the user, the server
// or the disk spells it, and the key text, its case fold (case_fold.hpp),
// compared wherever case must not matter. Both live in one shared, immutable
// pair; a value is a handle with two byte ranges into it, so parents,
// components and copies never copy text.
//
// Values are immutable once made and may be shared between threads; only the
// pair's reference count (atomic) is written. A `VosselPathBuf` belongs to one
// task until it becomes a value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vossel::path {

// The shared text pair. Never changed after a value refers to it.
struct VosselPathPair {
  std::string display;
  std::string key;
};

struct VosselPath {
  // Null only in a default-constructed value, which is the root like
  // empty_vossel_path_value().
  std::shared_ptr<const VosselPathPair> pair;
  std::uint32_t display_start = 0;
  std::uint32_t display_end = 0;
  std::uint32_t key_start = 0;
  std::uint32_t key_end = 0;

  // A value spanning both texts whole. The caller promises that `key` is the
  // case fold of `display`, segment by segment. A text of 2^32 bytes or more
  // ends the process ("a path shorter than 4 GiB").
  static VosselPath from_texts(std::string display, std::string key);
  // `display` with its case fold as key (vossel_path_value_from_str).
  static VosselPath from_display(std::string_view display);

  bool is_root() const { return display_start == display_end; }
};

// The builder: two owned buffers, appended to together.
struct VosselPathBuf {
  std::string display;
  std::string key;
};

// The display text. A range outside its text or off a UTF-8 character
// boundary is a broken invariant and ends the process; values made by this
// library never have one.
std::string_view path_ref_as_str(const VosselPath& path);
// The key text; same checks.
std::string_view path_entry_as_str(const VosselPath& path);

// The root: both ranges empty, on one process-wide pair made on first use and
// never destroyed, so it may be taken from any thread until the process ends.
VosselPath empty_vossel_path_value();

// An empty builder with `capacity` bytes reserved in both buffers.
VosselPathBuf new_vossel_path_buf(std::size_t capacity);

// Appends `segment`: nothing for an empty one; otherwise a '/' on both
// buffers when the display buffer is not empty and does not end with '/',
// then the segment unchanged (display) and case-folded (key). A segment may
// itself contain '/', so a whole relative path can be pushed at once.
void vossel_path_push_segment(VosselPathBuf& buf, std::string_view segment);
void vossel_path_push_segment_string(VosselPathBuf& buf, std::string segment);

// Removes the last component from both buffers (each cut at its own last
// '/'); a buffer without '/' becomes empty.
void vossel_path_pop_last_component_both(VosselPathBuf& buf);

// Moves both buffers into one new shared pair; the value spans both whole.
// A buffer of 2^32 bytes or more ends the process.
VosselPath new_shared_path_pair(VosselPathBuf buf);

// `text` as display text with its case fold as key.
VosselPath vossel_path_value_from_str(std::string_view text);

// Back to a builder. When `path` holds the only reference to its pair and
// spans both texts whole, the strings are moved out without copying;
// otherwise the two ranges are copied and other holders stay intact.
VosselPathBuf vossel_path_into_buf(VosselPath path);

// parent/child: '/' only when the parent's display text is not empty; an
// empty child gives copies of the parent's texts. Both buffers are sized once.
VosselPathBuf vossel_path_join_child(const VosselPath& parent, std::string_view child);
VosselPathBuf vossel_path_join_child_string(const VosselPath& parent, std::string child);

// A builder holding the display text followed by `suffix` and the key text
// followed by the folded suffix ("a/b.txt" + "~mine").
VosselPathBuf append_file_name_suffix(const VosselPath& path, std::string_view suffix);

// The parent, sharing the pair: each range is cut at its own last '/'; a
// one-component path (or the root) gives the root at its starts.
VosselPath vossel_path_value_parent(const VosselPath& path);
void vossel_path_cut_to_parent(VosselPath& path);

// Returns the next '/'-separated component of the display text and advances
// both ranges past it and its '/'. Callers stop when `path.is_root()`.
std::string_view vossel_path_next_component(VosselPath& path);

}  // namespace vossel::path
