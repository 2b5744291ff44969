/*
 * Reads two prefetch settings: a depth from an environment variable and a list of paths and
 * numbers from a file. Bad input does not raise an error here: an unusable depth gives the default
 * value, and an unusable line or number in the list is skipped. Reading the file is kept apart
 * from parsing it, so the parser works on plain bytes, while the reader checks the kind and size
 * of the file and logs why one was refused.
 */
#include "vossel/clone/clone_prefetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/path/parse_path.hpp"

namespace vossel::clone {

namespace {

constexpr char32_t kUnicodeSpaces[] = {0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                       0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool prefetch_is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  return std::find(std::begin(kUnicodeSpaces), std::end(kUnicodeSpaces), c) != std::end(kUnicodeSpaces);
}

// The code point starting at `at` of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> prefetch_decode_at(std::string_view text, std::size_t at) {
  // The lead byte gives the length and the first bits, and each following byte adds six. The bytes
  // E2 80 83 give n = 3 and go 0x2, 0x80, 0x2003. No bounds are checked, so the text must be valid
  // UTF-8 and the position must be that of a lead byte.
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {c, n};
}

std::string_view prefetch_trim_unicode(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    auto [c, n] = prefetch_decode_at(text, 0);
    if (!prefetch_is_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    if (text.empty()) return text;
    // Steps back over continuation bytes to the lead byte of the last character, so that a space
    // of several bytes is recognized and removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = prefetch_decode_at(text, start);
    if (!prefetch_is_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A decimal number with at most one leading "+" and nothing else.
template <class T>
std::optional<T> parse_plain_unsigned(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed here: "+7" gives 7, while "++7" and
  // "-7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects a value too large for T as well as trailing text, so "7x" is refused instead of being
  // read as 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps each entry's first occurrence in order: indices sorted by (key,
// index), then every entry equal to its sorted predecessor dropped.
template <class T, class Less, class Equal>
void keep_first_occurrences(std::vector<T>& entries, Less less, Equal equal) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices brings equal entries together without losing their places, and the stable sort
  // keeps the earlier one in front. For 5, 3, 5 the order is 1, 0, 2, so index 2 is dropped and 5,
  // 3 remain. It works only if entries that are equal under one comparison are neighbours under
  // the other.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(entries[a], entries[b]); });
  std::vector<bool> drop(entries.size(), false);
  for (std::size_t i = 1; i < order.size(); ++i)
    if (equal(entries[order[i - 1]], entries[order[i]])) drop[order[i]] = true;
  std::vector<T> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(entries[i]));
  entries = std::move(kept);
}

}  // namespace

TreePrefetchDepth parse_tree_prefetch_depth(const std::string* value) {
  using Kind = TreePrefetchDepth::Kind;
  // An unset variable and one that is not valid UTF-8 both give the default without a log line.
  // The check also has to precede the trimming, which decodes without testing.
  if (!value || !error_set::is_valid_utf8(*value)) return {};
  const std::string_view trimmed = prefetch_trim_unicode(*value);
  if (equals_ignore_ascii_case(trimmed, "all")) return {Kind::All, 0};
  if (equals_ignore_ascii_case(trimmed, "blocks")) return {Kind::Blocks, 0};
  if (auto levels = parse_plain_unsigned<std::uint32_t>(trimmed)) {
    // Zero turns the prefetch off and is not passed on as a level count. A number beyond 32 bits,
    // such as 4294967296, does not parse and ends in the logged default below.
    if (*levels == 0) return {Kind::Off, 0};
    return {Kind::Levels, *levels};
  }
  if (base::log_enabled(base::kLogError))
    base::emit_vossel_log_message(base::kLogError, kPrefetchLogTarget,
                                  std::string(kTreePrefetchDepthVariable) + "=" + *value +
                                      " is not a level count, `all` or `blocks`; the tree prefetch uses its default");
  return {};
}

TreePrefetchDepth read_tree_prefetch_depth() {
  const char* raw = std::getenv(kTreePrefetchDepthVariable);
  if (!raw) return parse_tree_prefetch_depth(nullptr);
  const std::string value(raw);
  return parse_tree_prefetch_depth(&value);
}

std::optional<std::vector<std::uint8_t>> read_prefetch_file(const std::filesystem::path& file) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<std::uint8_t>> {
    if (base::log_enabled(base::kLogError))
      base::emit_vossel_log_message(base::kLogError, kPrefetchLogTarget,
                                    "Prefetch file " + file.string() + " was not read, nothing is prefetched from it: " +
                                        why);
    return std::nullopt;
  };
  // Shown as the engine's I/O errors are, so the reason reads alike everywhere.
  auto os_error = [] { return io::IoError::from_errno(errno).display(); };
  // Opened without waiting: a named pipe would otherwise hold the clone until
  // something wrote to it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The error text is built before fail runs, so errno is read before logging or closing can
  // change it.
  if (fd < 0) return fail(os_error());
  // Closes the descriptor on each return below, whether it succeeds or fails.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size of the file opened, not of whatever the name points at later.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error());
  // Asked of the open descriptor, so the answer holds for the very file that is read. The size
  // below is relied on only for a regular file.
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // Clears the non-blocking flag, which was needed only for the open, so that the reads below wait
  // for their data.
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail(os_error());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Checked before the buffer is allocated, so the limit also bounds the memory used.
  if (size > kPrefetchFileByteLimit)
    return fail(std::to_string(size) + " bytes exceeds the " + std::to_string(kPrefetchFileByteLimit) +
                " byte prefetch file limit");
  // The buffer has the size seen at the open, so bytes appended to the file afterwards are not
  // read.
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error());
    if (got == 0) break;  // shrank while read: what is there
    filled += static_cast<std::size_t>(got);
  }
  // Drops the unfilled end: if a 100 byte file shrank to 60 while being read, 60 bytes are
  // returned and no zeros follow them.
  bytes.resize(filled);
  return bytes;
}

// A line holds a path, then optionally a tab and numbers separated by spaces. A carriage return
// before the newline is dropped, and the last line needs no newline.
PrefetchList parse_prefetch_file(std::span<const std::uint8_t> bytes) {
  PrefetchList out;
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The whole line is skipped, its numbers included.
    if (!error_set::is_valid_utf8(line)) continue;
    const std::size_t tab = line.find('\t');
    const std::string_view path_text = line.substr(0, tab);
    // Numbers are taken before the path is judged, so they count even when the path is then
    // refused. From "4 x  9" the result is 4 and 9: the word and the empty token between the two
    // spaces are passed over.
    if (tab != std::string_view::npos) {
      std::string_view numbers = line.substr(tab + 1);
      while (true) {
        const std::size_t space = numbers.find(' ');
        const std::string_view token = numbers.substr(0, space);
        if (!token.empty() && token != "+" && token != "-")
          if (auto value = parse_plain_unsigned<std::uint64_t>(token)) out.numbers.push_back(*value);
        if (space == std::string_view::npos) break;
        numbers.remove_prefix(space + 1);
      }
    }
    const bool is_directory = !path_text.empty() && path_text.back() == '/';
    auto parsed = path::parse_repo_relative_path(path_text);
    if (!parsed) continue;
    // An empty path is kept only when the text ended in a slash and so named a directory.
    if (!is_directory && path::path_ref_as_str(*parsed).empty()) continue;
    out.paths.push_back(PrefetchPath{std::move(*parsed), is_directory});
  }
  // The same path given once as a file and once as a directory makes two entries, because the flag
  // takes part in both comparisons.
  keep_first_occurrences(
      out.paths,
      [](const PrefetchPath& a, const PrefetchPath& b) {
        const auto ta = path::path_ref_as_str(a.path), tb = path::path_ref_as_str(b.path);
        return ta != tb ? ta < tb : a.is_directory < b.is_directory;
      },
      [](const PrefetchPath& a, const PrefetchPath& b) {
        return a.is_directory == b.is_directory && path::path_ref_as_str(a.path) == path::path_ref_as_str(b.path);
      });
  // Repeats are removed across the whole file, not just within a line.
  keep_first_occurrences(out.numbers, std::less<std::uint64_t>(), std::equal_to<std::uint64_t>());
  return out;
}

}  // namespace vossel::clone
