#include "vossel/path/vossel_path.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vossel/error_set/utf8.hpp"
#include "vossel/path/case_fold.hpp"

namespace vossel::path {

namespace {

[[noreturn]] void broken_path_range(const char* form, std::size_t start, std::size_t end, std::size_t size) {
  std::fprintf(stderr, "path value %s range %zu..%zu is not a character range of its %zu-byte text\n", form, start,
               end, size);
  std::abort();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// An offset is broken only inside a well-formed sequence: a name that is not
// UTF-8 may begin with a stray continuation byte, right after a '/'.
bool on_char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return offset <= text.size();
  if (!is_continuation_byte(text[offset])) return true;
  for (std::size_t back = 1; back <= 3 && back <= offset; ++back) {
    if (is_continuation_byte(text[offset - back])) continue;
    const error_set::Utf8Sequence sequence = error_set::decode_utf8_at(text, offset - back);
    return !(sequence.valid && sequence.length > back);
  }
  return true;
}

std::string_view checked_range(const std::string* text, std::uint32_t start, std::uint32_t end, const char* form) {
  static const std::string empty;
  const std::string& t = text != nullptr ? *text : empty;
  if (start > end || end > t.size() || !on_char_boundary(t, start) || !on_char_boundary(t, end)) {
    broken_path_range(form, start, end, t.size());
  }
  return std::string_view(t).substr(start, end - start);
}

// Every constructor of a value passes its lengths through here: offsets are
// 32-bit, and a longer text cannot be represented at all.
std::uint32_t path_len_to_u32(std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("internal error: expected a path shorter than 4 GiB\n", stderr);
    std::abort();
  }
  return static_cast<std::uint32_t>(length);
}

}  // namespace

VosselPath VosselPath::from_texts(std::string display, std::string key) {
  return new_shared_path_pair(VosselPathBuf{std::move(display), std::move(key)});
}

VosselPath VosselPath::from_display(std::string_view display) { return vossel_path_value_from_str(display); }

std::string_view path_ref_as_str(const VosselPath& path) {
  return checked_range(path.pair ? &path.pair->display : nullptr, path.display_start, path.display_end, "display");
}

std::string_view path_entry_as_str(const VosselPath& path) {
  return checked_range(path.pair ? &path.pair->key : nullptr, path.key_start, path.key_end, "key");
}

VosselPath empty_vossel_path_value() {
  // Created once under the static-initialisation guard, so empty values cost
  // no allocation, and never destroyed: engine threads still clone it while
  // the process runs its static destructors at exit.
  static const auto* const empty =
      new std::shared_ptr<const VosselPathPair>(std::make_shared<VosselPathPair>());
  VosselPath path;
  path.pair = *empty;
  return path;
}

VosselPathBuf new_vossel_path_buf(std::size_t capacity) {
  VosselPathBuf buf;
  buf.display.reserve(capacity);
  buf.key.reserve(capacity);
  return buf;
}

void vossel_path_push_segment(VosselPathBuf& buf, std::string_view segment) {
  if (segment.empty()) return;
  // The display buffer decides for both: key and display stay aligned per component.
  if (!buf.display.empty() && buf.display.back() != '/') {
    buf.display.push_back('/');
    buf.key.push_back('/');
  }
  buf.display.append(segment);
  vossel_path_push_case_folded(buf.key, segment);
}

void vossel_path_push_segment_string(VosselPathBuf& buf, std::string segment) {
  vossel_path_push_segment(buf, segment);
}

void vossel_path_pop_last_component_both(VosselPathBuf& buf) {
  const std::size_t d = buf.display.rfind('/');
  if (d == std::string::npos) {
    buf.display.clear();
    buf.key.clear();
    return;
  }
  buf.display.resize(d);
  const std::size_t k = buf.key.rfind('/');
  buf.key.resize(k == std::string::npos ? 0 : k);
}

VosselPath new_shared_path_pair(VosselPathBuf buf) {
  VosselPath path;
  path.display_end = path_len_to_u32(buf.display.size());
  path.key_end = path_len_to_u32(buf.key.size());
  path.pair = std::make_shared<VosselPathPair>(VosselPathPair{std::move(buf.display), std::move(buf.key)});
  return path;
}

VosselPath vossel_path_value_from_str(std::string_view text) {
  VosselPathBuf buf;
  buf.display.assign(text);
  vossel_path_push_case_folded(buf.key, text);
  return new_shared_path_pair(std::move(buf));
}

VosselPathBuf vossel_path_into_buf(VosselPath path) {
  const std::string_view display = path_ref_as_str(path);
  const std::string_view key = path_entry_as_str(path);
  // No weak references to pairs are ever made, so a count of 1 cannot rise
  // again behind our back: this value is the only way to reach the pair.
  if (path.pair && path.pair.use_count() == 1 && path.display_start == 0 && path.key_start == 0 &&
      display.size() == path.pair->display.size() && key.size() == path.pair->key.size()) {
    // use_count() is a relaxed load: without this fence the reads of a holder
    // that has just released its copy on another thread need not happen before
    // the strings are moved out below.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The pair was made non-const (new_shared_path_pair); only its sharing is const.
    auto& owned = const_cast<VosselPathPair&>(*path.pair);
    VosselPathBuf buf{std::move(owned.display), std::move(owned.key)};
    path.pair.reset();
    return buf;
  }
  return VosselPathBuf{std::string(display), std::string(key)};
}

VosselPathBuf vossel_path_join_child(const VosselPath& parent, std::string_view child) {
  const std::string_view display = path_ref_as_str(parent);
  const std::string_view key = path_entry_as_str(parent);
  VosselPathBuf buf;
  if (child.empty()) {
    buf.display.assign(display);
    buf.key.assign(key);
    return buf;
  }
  const std::string folded = case_fold_text(child);
  const bool separator = !display.empty();
  buf.display.reserve(display.size() + child.size() + 1);
  buf.key.reserve(key.size() + folded.size() + 1);
  buf.display.append(display);
  buf.key.append(key);
  if (separator) {
    buf.display.push_back('/');
    buf.key.push_back('/');
  }
  buf.display.append(child);
  buf.key.append(folded);
  return buf;
}

VosselPathBuf vossel_path_join_child_string(const VosselPath& parent, std::string child) {
  return vossel_path_join_child(parent, child);
}

VosselPathBuf append_file_name_suffix(const VosselPath& path, std::string_view suffix) {
  VosselPathBuf buf{std::string(path_ref_as_str(path)), std::string(path_entry_as_str(path))};
  buf.display.append(suffix);
  vossel_path_push_case_folded(buf.key, suffix);
  return buf;
}

void vossel_path_cut_to_parent(VosselPath& path) {
  const std::string_view display = path_ref_as_str(path);
  const std::string_view key = path_entry_as_str(path);
  const std::size_t d = display.rfind('/');
  const std::size_t k = key.rfind('/');
  if (d != std::string_view::npos && k != std::string_view::npos) {
    path.display_end = path.display_start + static_cast<std::uint32_t>(d);
    path.key_end = path.key_start + static_cast<std::uint32_t>(k);
    return;
  }
  path.display_end = path.display_start;
  path.key_end = path.key_start;
}

VosselPath vossel_path_value_parent(const VosselPath& path) {
  VosselPath parent = path;
  vossel_path_cut_to_parent(parent);
  return parent;
}

std::string_view vossel_path_next_component(VosselPath& path) {
  const std::string_view display = path_ref_as_str(path);
  const std::string_view key = path_entry_as_str(path);
  const std::size_t slash = display.find('/');
  if (slash == std::string_view::npos || slash + 1 == display.size()) {
    path.display_start = path.display_end;
    path.key_start = path.key_end;
    return display.substr(0, slash);
  }
  path.display_start += static_cast<std::uint32_t>(slash + 1);
  const std::size_t key_slash = key.find('/');
  if (key_slash != std::string_view::npos) path.key_start += static_cast<std::uint32_t>(key_slash + 1);
  return display.substr(0, slash);
}

}  // namespace vossel::path
