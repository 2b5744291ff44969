#pragma once
// Text and byte forms of the engine's names: 32-byte content hashes, 16-byte
// identifiers (repositories, branches, instances) and 48-byte addresses (a
// hash followed by an identifier). Text is lowercase hexadecimal when written
// and either case when read; an address is "<hash>-<identifier>" (97
// characters). Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/storage/address_text.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::interface {

using storage::Address;
using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// The parsers live with the address type, so the engine reads address
// texts by the same rules.
using storage::HexError;
using storage::parse_dash_separated_ids;
using storage::parse_hash32_hex;
using storage::parse_id16_hex;

std::string fmt_hash32_hex(const Hash32& hash);
std::string fmt_hash32_hex(const Hash32* hash);
std::string fmt_hash32_hex_alt(const Hash32& hash);
std::string fmt_hash32_hex_alt(const Hash32* hash);
std::string fmt_id16_hex(const Id16& id);
std::string fmt_id16_hex(const Id16* id);
std::string fmt_address(const Address& address);
std::string fmt_address(const Address* address);

// A received byte field: its first 32 (16) bytes when it holds at least that
// many, further bytes ignored; none when shorter. The buffer is taken and
// released either way.
std::optional<Hash32> bytes_into_hash32(std::vector<std::uint8_t>&& bytes);
std::optional<Id16> bytes_into_id16(std::vector<std::uint8_t>&& bytes);

// A new shared buffer holding a copy of the hash, for a message field.
std::shared_ptr<const std::vector<std::uint8_t>> hash32_to_bytes(const Hash32& hash);

}  // namespace vossel::interface
