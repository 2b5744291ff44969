#pragma once
// Checking text for well-formed UTF-8 as it is read, so that a file of any
// size is checked without being held whole.

#include <string>
#include <string_view>

namespace tw2::vcs {

// Checks bytes that arrive in pieces. A sequence cut at the end of one piece
// is checked once the next piece brings the rest of it.
class Utf8Pieces {
 public:
  // Adds the next piece. False once the bytes added so far cannot start
  // well-formed UTF-8; later pieces do not change that.
  bool add(std::string_view piece);

  // True when all bytes added are well-formed UTF-8, none left cut short.
  bool finish() const;

 private:
  std::string cut_;  // the start of a sequence that the last piece cut
  bool valid_ = true;
};

}  // namespace tw2::vcs
