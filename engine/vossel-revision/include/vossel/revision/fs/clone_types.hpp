#pragma once
// What a provider answers when asked to clone an instance directory: how the
// destination can receive the instance, and what the clone did.

#include <cstdint>
#include <string>

namespace vossel::revision {

struct CloneProbe {
  enum class Kind : std::uint8_t {
    Refused,  // this provider cannot clone; `message` says why
    Clone,    // the volumes share blocks: files are cloned
    Copy,     // files are copied; `message` says why
  };
  Kind kind = Kind::Refused;
  std::string message;
};

struct CloneTotals {
  std::uint64_t cloned = 0;
  std::uint64_t copied = 0;
  std::uint64_t directories = 0;
};

// The places an instance clone concerns, as text.
struct CloneRequest {
  std::string working_tree;   // the instance's working-tree root
  std::string engine_folder;  // its engine folder
  std::string destination;    // the new instance's folder
};

}  // namespace vossel::revision
