#pragma once
// Turning a user's branch reference into a branch: 32 hexadecimal digits are
// the branch id itself, anything else is a name. A name is placed through
// the repository's name claim (the record "id" keyed by the name alone), and
// failing that through the id derived from the name when a branch of that id
// has a latest revision here. Names only the server knows are not looked up.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

inline constexpr std::string_view kBranchNameRecord = "id";

struct BranchHeadAndMetadata {
  BranchId id{};
  Hash32 latest{};  // the branch's "branch-head"; zero when it has none
  bool operator==(const BranchHeadAndMetadata&) const = default;
};

// Exactly 2 * out.size() hexadecimal digits (either case) decoded into
// `out`, first digit the high half; false (and `out` unspecified) otherwise.
bool decode_hex_digits(std::string_view text, std::span<std::uint8_t> out);

// 32 hexadecimal digits as a branch id; none for any other text.
std::optional<BranchId> parse_branch_id_text(std::string_view text);

// The name claim's key: BLAKE3 over "kvt", "id" and the name's bytes; its
// kind is `BranchId`. The repository id goes with the store call only.
MutableKey derive_branch_name_key(std::string_view name);

// The first 16 bytes of the BLAKE3 hash of the name.
BranchId derive_branch_id_from_name(std::string_view name);

// The branch a reference names, with its latest revision. An id is taken as
// it is (its latest zero when it has no head record). A name without a claim
// and without a head under its derived id is `BranchNotFound` carrying the
// name; store failures keep their kind, with the context "Failed to resolve
// branch name" for the claim and "loading branch latest" for the head.
asio::awaitable<BranchResult<BranchHeadAndMetadata>> load_branch_head_and_metadata(
    const RepositoryHandle& repository, std::string_view reference);

}  // namespace vossel::branch
