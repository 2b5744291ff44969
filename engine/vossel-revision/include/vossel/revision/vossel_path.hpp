#pragma once
// The engine's repository-relative path value, `VosselPath`: a small handle
// with two byte ranges into one shared, immutable pair of texts, the display
// text ("/"-separated, as the user or the disk spells it) and the key text
// (its case-folded form, for comparisons). The root has two empty ranges.
//
// Only what the lookup and working-copy helpers need is here so far: the
// value, its two texts, a plain constructor and the directory-prefix test. The
// path code of the engine's utilities (the path builder, parsing of outside
// text, full Unicode case folding and the path order) completes it.
//
// Values are immutable once shared; copies may be used on any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vossel::revision {

// A 16-byte identifier (nodes, links, repositories).
using Id16 = std::array<std::uint8_t, 16>;

struct VosselPathPair {
  std::string display;
  std::string key;
};

struct VosselPath {
  std::shared_ptr<const VosselPathPair> pair;  // null only in a default-constructed root
  std::uint32_t display_start = 0;
  std::uint32_t display_end = 0;
  std::uint32_t key_start = 0;
  std::uint32_t key_end = 0;

  // A value spanning both texts whole. Texts longer than 4,294,967,295 bytes
  // end the process.
  static VosselPath from_texts(std::string display, std::string key);
  // The key text folds ASCII A-Z to a-z and keeps every other byte.
  static VosselPath from_display(std::string_view display);

  bool is_root() const { return display_start == display_end; }
};

// The display text of `path`. A range outside its text or off a UTF-8
// character boundary is a broken invariant and ends the process.
std::string_view path_ref_as_str(const VosselPath& path);

// The key text of `path`; same checks.
std::string_view path_entry_as_str(const VosselPath& path);

// The rest of `path` below `directory` when the directory holds it: an empty
// directory holds every path (the rest is the whole path); a path equal to the
// directory gives an empty rest; a path beginning with the directory and "/"
// gives the text after that "/". nullopt otherwise ("a/bc" is not below "a/b").
std::optional<std::string_view> vossel_path_strip_dir_prefix(std::string_view path, std::string_view directory);

}  // namespace vossel::revision
