#include "vossel/storage/fragment_header.hpp"

namespace vossel::storage {
namespace {

template <class T>
T load_le(std::span<const std::byte> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(std::to_integer<std::uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

template <class T>
void store_le(std::span<std::byte> out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  }
}

}  // namespace

std::array<std::byte, kFragmentHeaderSize> encode_fragment_header(const Fragment& header) {
  std::array<std::byte, kFragmentHeaderSize> out{};
  store_le<std::uint32_t>(out, 0, header.flags);
  store_le<std::uint32_t>(out, 4, header.size_payload);
  store_le<std::uint64_t>(out, 8, header.size_content);
  return out;
}

std::expected<Fragment, error_set::DecompressError> decode_fragment_header(std::span<const std::byte> bytes) {
  if (bytes.size() < kFragmentHeaderSize) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  Fragment header{load_le<std::uint32_t>(bytes, 0), load_le<std::uint32_t>(bytes, 4),
                  load_le<std::uint64_t>(bytes, 8)};
  if (header.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  const bool fragmented = (header.flags & kFragmentFlagFragmented) != 0;
  if (!fragmented && header.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  // A plain payload is the content itself; differing sizes mean one of them lies.
  if ((header.flags & 0xFF) == 0 && header.size_payload != header.size_content) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  return header;
}

std::expected<StoredFragment, error_set::DecompressError> decode_stored_fragment(std::span<const std::byte> bytes) {
  auto header = decode_fragment_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::span<const std::byte> rest = bytes.subspan(kFragmentHeaderSize);
  if (rest.size() < header->size_payload) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  return StoredFragment{*header, rest.first(header->size_payload)};
}

}  // namespace vossel::storage
