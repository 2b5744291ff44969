#include "tw2/vcs/utf8_pieces.hpp"

#include <algorithm>

#include "path_text.hpp"

namespace tw2::vcs {
namespace {

// The length of the sequence that `lead` starts; 1 for a byte that starts
// none, which the check then refuses.
std::size_t sequence_length(unsigned char lead) {
  return (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
}

// The length of the longest prefix of `bytes` that does not end inside a
// sequence.
std::size_t uncut_prefix(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    return sequence_length(c) > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

bool Utf8Pieces::add(std::string_view piece) {
  if (!valid_) return false;
  if (!cut_.empty()) {
    const std::size_t missing = sequence_length(static_cast<unsigned char>(cut_[0])) - cut_.size();
    const std::size_t taken = std::min(missing, piece.size());
    cut_.append(piece.substr(0, taken));
    piece.remove_prefix(taken);
    if (taken < missing) return true;
    valid_ = detail::is_valid_utf8(cut_);
    cut_.clear();
    if (!valid_) return false;
  }
  const std::size_t uncut = uncut_prefix(piece);
  valid_ = detail::is_valid_utf8(piece.substr(0, uncut));
  if (valid_) cut_.assign(piece.substr(uncut));
  return valid_;
}

bool Utf8Pieces::finish() const { return valid_ && cut_.empty(); }

}  // namespace tw2::vcs
