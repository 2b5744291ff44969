/*
 * Fills a commit's metadata block: branch, timestamp, message, identity, an optional changelist
 * and extra entries given by the caller as text. Extra values pass through
 * parse_metadata_extra_value, which turns a format code and its text into typed bytes. Every entry
 * goes through one append helper, so its failures carry the same context. A commit without an
 * identity is first checked against the repository's remote.
 */
#include "vossel/commit/metadata.hpp"

#include <array>
#include <chrono>
#include <charconv>
#include <span>
#include <utility>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using store_handles::MetadataValueType;
using Result = std::expected<void, CommitError>;

CommitError parse_failure(std::string what) {
  return CommitError::internal(std::move(what)).context(kFailedSettingRevisionMetadata);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `size` bytes written as 2 * `size` hexadecimal digits.
std::expected<std::vector<std::uint8_t>, CommitError> parse_hex(std::string_view text, std::size_t size) {
  // Checking the length first keeps both digit reads in the loop within the text.
  if (text.size() != size * 2) {
    return std::unexpected(parse_failure("expected " + std::to_string(size * 2) + " hexadecimal digits, got " +
                                         std::to_string(text.size())));
  }
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(parse_failure("invalid hexadecimal digit"));
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// Reads a hash of 64 digits, optionally followed by "-" and 32 more digits, into 48 bytes.
std::expected<std::vector<std::uint8_t>, CommitError> parse_address(std::string_view text) {
  // Without a dash this is npos, and substr(0, npos) then takes the whole text as the hash.
  const std::size_t dash = text.find('-');
  auto hash = parse_hex(text.substr(0, dash), 32);
  if (!hash) return hash;
  // Stays zero when there is no dash, so the result is 48 bytes long either way.
  std::vector<std::uint8_t> tail(16, 0);
  if (dash != std::string_view::npos) {
    auto parsed = parse_hex(text.substr(dash + 1), 16);  // a second "-" fails here
    if (!parsed) return parsed;
    tail = std::move(*parsed);
  }
  hash->insert(hash->end(), tail.begin(), tail.end());
  return hash;
}

std::expected<std::vector<std::uint8_t>, CommitError> parse_u64(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed here. "+5" gives 5, while "++5" and "-5"
  // fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a lone "+", a value too large for 64 bits, and trailing characters: for "12x" the end
  // pointer stops at the "x".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(parse_failure("invalid unsigned number"));
  }
  std::vector<std::uint8_t> out(8);
  // Stored with the lowest byte first: 258 becomes 02 01 followed by six zero bytes.
  base::store_le<std::uint64_t>(out, 0, value);
  return out;
}

// Only a view, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result append(std::vector<std::uint8_t>& block, std::string_view key, std::span<const std::uint8_t> value,
              MetadataValueType type) {
  return error_set::add_context<CommitError>(store_handles::append_metadata_entry(block, key, value, type),
                                             kFailedSettingRevisionMetadata);
}

Result append_text(std::vector<std::uint8_t>& block, std::string_view key, std::string_view text) {
  return append(block, key, bytes_of(text), MetadataValueType::Text);
}

// An identity is only written once as the creator: an existing non-empty
// "created-by" (or one of another type) stays.
bool has_creator(std::span<const std::uint8_t> block) {
  auto found = store_handles::find_metadata_value(block, "created-by");
  if (!found) return false;
  // An empty text entry counts as no creator, so a real identity can still be added after it.
  return !(found->type == static_cast<std::uint32_t>(MetadataValueType::Text) && found->bytes.empty());
}

// Whether a commit without identity may go on: only a repository without a
// remote, or whose remote does not insist on one.
asio::awaitable<Result> check_anonymous_commit(const branch::RepositoryHandle& repository) {
  auto remote = co_await repository.acquire_remote();
  if (!remote) {
    // Having no remote allows the commit. Other failures to get one refuse it, since the remote's
    // demand for an identity cannot be read then.
    if (remote.error().is<error_set::NoRemote>()) co_return Result{};
    co_return std::unexpected(CommitError::make(error_set::MissingIdentity{}));
  }
  if ((*remote)->identity_required()) co_return std::unexpected(CommitError::make(error_set::MissingIdentity{}));
  co_return Result{};
}

}  // namespace

// Turns text into the bytes stored for a format code. Codes 0 and 3 both give an Id, and an
// unknown code is an error.
std::expected<ParsedMetadataValue, CommitError> parse_metadata_extra_value(std::uint32_t format,
                                                                           std::string_view text) {
  using Parsed = std::expected<ParsedMetadataValue, CommitError>;
  const auto typed = [](MetadataValueType type, std::expected<std::vector<std::uint8_t>, CommitError> bytes) {
    if (!bytes) return Parsed(std::unexpect, std::move(bytes.error()));
    return Parsed(ParsedMetadataValue{type, std::move(*bytes)});
  };
  switch (format) {
    case 0:
    case 3:
      return typed(MetadataValueType::Id, parse_hex(text, 16));
    case 1:
      return typed(MetadataValueType::Address, parse_address(text));
    case 2:
      // Does not fail: "1" and "true" give 1, and other text, "TRUE" included, gives 0.
      return ParsedMetadataValue{MetadataValueType::Bool,
                                 {static_cast<std::uint8_t>(text == "1" || text == "true" ? 1 : 0)}};
    case 4:
      return typed(MetadataValueType::Hash, parse_hex(text, 32));
    case 5:
      return typed(MetadataValueType::U64, parse_u64(text));
    case 6: {
      const auto bytes = bytes_of(text);
      return ParsedMetadataValue{MetadataValueType::Text, {bytes.begin(), bytes.end()}};
    }
    default:
      return std::unexpected(
          CommitError::internal("format code " + std::to_string(format)).context(kUnsupportedMetadataType));
  }
}

// Appends to `block`, which may already hold entries. An error part way leaves those added so far
// in it, and the reference parameters must stay alive until the coroutine ends.
asio::awaitable<std::expected<void, CommitError>> add_commit_metadata_entries(
    const branch::RepositoryHandle& repository, std::vector<std::uint8_t>& block, const CommitMetadataRequest& request,
    const base::EnvReader& env) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // An unset variable and one that is not valid UTF-8 both end up empty, and then no changelist
  // entry is written.
  std::string changelist = env(kP4ChangelistVariable).value_or("");
  if (!error_set::is_valid_utf8(changelist)) changelist.clear();

  // Parallel lists are indexed by the key's position; a shorter list would
  // pair keys with values that were never given.
  const bool with_extras = request.extra_keys && request.extra_formats && request.extra_values;
  // Checked before the first append, so a mismatch leaves the block as it was. If one of the three
  // lists is absent, the extras are skipped without an error.
  if (with_extras && (request.extra_formats->size() != request.extra_keys->size() ||
                      request.extra_values->size() != request.extra_keys->size())) {
    co_return std::unexpected(CommitError::make(error_set::InvalidArguments{
        "extra metadata lists differ in length: " + std::to_string(request.extra_keys->size()) + " keys, " +
        std::to_string(request.extra_formats->size()) + " formats, " +
        std::to_string(request.extra_values->size()) + " values"}));
  }

  if (auto r = append(block, "branch", request.branch, MetadataValueType::Id); !r) co_return r;
  std::array<std::uint8_t, 8> timestamp{};
  base::store_le<std::uint64_t>(timestamp, 0, static_cast<std::uint64_t>(now.count()));
  if (auto r = append(block, "timestamp", timestamp, MetadataValueType::U64); !r) co_return r;
  if (auto r = append_text(block, "message", request.message); !r) co_return r;

  if (!request.identity.empty()) {
    // Only the creator is kept from before; "committed-by" is appended for the current identity in
    // either case.
    if (!has_creator(block)) {
      if (auto r = append_text(block, "created-by", request.identity); !r) co_return r;
    }
    if (auto r = append_text(block, "committed-by", request.identity); !r) co_return r;
  } else if (auto allowed = co_await check_anonymous_commit(repository); !allowed) {
    co_return allowed;
  }

  if (!changelist.empty()) {
    if (auto r = append_text(block, "p4-changelist", changelist); !r) co_return r;
  }

  if (with_extras) {
    for (std::size_t i = 0; i < request.extra_keys->size(); ++i) {
      // Parsed one at a time in the order of the keys, so a bad value stops the loop after the
      // earlier extras have been appended.
      auto parsed = parse_metadata_extra_value((*request.extra_formats)[i], (*request.extra_values)[i]);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      if (auto r = append(block, (*request.extra_keys)[i], parsed->bytes, parsed->type); !r) co_return r;
    }
  }
  co_return Result{};
}

}  // namespace vossel::commit
