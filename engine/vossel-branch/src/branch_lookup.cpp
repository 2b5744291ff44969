#include "vossel/branch/branch_lookup.hpp"

#include <blake3.h>

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::branch {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The head record's value; zero when the branch has none.
asio::awaitable<BranchResult<Hash32>> head_or_zero(const RepositoryHandle& repository, const BranchId& branch) {
  auto head = co_await load_branch_record(repository, kBranchHeadRecord, branch);
  if (head) co_return *head;
  if (head.error().is<error_set::BranchNotFound>()) co_return Hash32{};
  co_return std::unexpected(std::move(head).error().context("loading branch latest"));
}

}  // namespace

bool decode_hex_digits(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::optional<BranchId> parse_branch_id_text(std::string_view text) {
  BranchId id{};
  if (!decode_hex_digits(text, id)) return std::nullopt;
  return id;
}

MutableKey derive_branch_name_key(std::string_view name) {
  constexpr std::string_view kPrefix = "kvt";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kPrefix.data(), kPrefix.size());
  blake3_hasher_update(&hasher, kBranchNameRecord.data(), kBranchNameRecord.size());
  blake3_hasher_update(&hasher, name.data(), name.size());
  MutableKey key;
  blake3_hasher_finalize(&hasher, key.hash.data(), key.hash.size());
  key.kind = MutableKeyKind::BranchId;
  return key;
}

BranchId derive_branch_id_from_name(std::string_view name) {
  std::array<std::uint8_t, 32> hash{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, name.data(), name.size());
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  BranchId id{};
  std::copy_n(hash.begin(), id.size(), id.begin());
  return id;
}

asio::awaitable<BranchResult<BranchHeadAndMetadata>> load_branch_head_and_metadata(
    const RepositoryHandle& repository, std::string_view reference) {
  BranchHeadAndMetadata out;
  if (auto id = parse_branch_id_text(reference)) {
    out.id = *id;
  } else {
    const MutableKey key = derive_branch_name_key(reference);
    auto claim = co_await repository.mutable_store->get(repository.id, key.hash, static_cast<std::uint32_t>(key.kind));
    if (claim) {
      std::copy_n(claim->begin(), out.id.size(), out.id.begin());
    } else if (!claim.error().is<error_set::AddressNotFound>()) {
      co_return std::unexpected(BranchError(std::move(claim).error()).context("Failed to resolve branch name"));
    } else {
      // No claim: a branch whose id was derived from its name still counts
      // when it has a latest revision here.
      const BranchId derived = derive_branch_id_from_name(reference);
      auto head = co_await load_branch_record(repository, kBranchHeadRecord, derived);
      if (!head) co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(reference)}));
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Branch " + std::string(reference) + " found under its derived id " + branch_hex(derived));
      co_return BranchHeadAndMetadata{derived, *head};
    }
  }
  auto latest = co_await head_or_zero(repository, out.id);
  if (!latest) co_return std::unexpected(std::move(latest).error());
  out.latest = *latest;
  co_return out;
}

}  // namespace vossel::branch
