#pragma once
// Little-endian field access for every stored and wire format of the engine.
//
// Decoders read through `ByteReader`, which cannot run past its span: a read
// beyond the end yields zero (or an empty span), marks the reader failed, and
// every later read fails too. A decoder therefore reads a whole record and
// checks `ok()` once, instead of checking each length by hand.
// Encoders append through `ByteWriter` (growing a vector) or fill a fixed
// area through `FixedByteWriter`, which fails the same sticky way.
// `load_le` / `store_le` read or write one integer at a checked offset.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vossel::base {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

namespace detail {
template <std::unsigned_integral T>
constexpr T from_le_bytes(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <std::unsigned_integral T>
constexpr void to_le_bytes(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <class T>
using Unsigned = std::make_unsigned_t<T>;
}  // namespace detail

// The integer at `offset`, or nothing when it does not fit inside `bytes`.
template <std::integral T>
constexpr std::optional<T> load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  return static_cast<T>(detail::from_le_bytes<detail::Unsigned<T>>(bytes.data() + offset));
}

// Writes `value` at `offset`; false (and nothing written) when it does not fit.
template <std::integral T>
constexpr bool store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  detail::to_le_bytes(bytes.data() + offset, static_cast<detail::Unsigned<T>>(value));
  return true;
}

// Views of std::byte buffers as octets, for the reader and writers below.
inline std::span<const std::uint8_t> octets(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}
inline std::span<std::uint8_t> octets(std::span<std::byte> bytes) {
  return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

class ByteReader {
 public:
  constexpr explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // False once any read, skip or seek went past the end.
  constexpr bool ok() const { return ok_; }
  constexpr std::size_t position() const { return pos_; }
  constexpr std::size_t remaining() const { return bytes_.size() - pos_; }
  constexpr std::size_t size() const { return bytes_.size(); }
  // True when every byte was consumed and nothing failed.
  constexpr bool at_end() const { return ok_ && pos_ == bytes_.size(); }

  template <std::integral T>
  constexpr T read() {
    auto s = take(sizeof(T));
    if (s.empty()) return T{};
    return static_cast<T>(detail::from_le_bytes<detail::Unsigned<T>>(s.data()));
  }
  constexpr std::uint8_t u8() { return read<std::uint8_t>(); }
  constexpr std::uint16_t u16() { return read<std::uint16_t>(); }
  constexpr std::uint32_t u32() { return read<std::uint32_t>(); }
  constexpr std::uint64_t u64() { return read<std::uint64_t>(); }
  constexpr std::int64_t i64() { return read<std::int64_t>(); }

  // The next `n` bytes; empty (and the reader failed) when fewer remain.
  // A zero-length request succeeds with an empty span.
  constexpr std::span<const std::uint8_t> bytes(std::size_t n) { return take(n); }

  // Copies the next N bytes into a fixed array (zeros on failure).
  template <std::size_t N>
  constexpr std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    auto s = take(N);
    if (s.size() == N)
      for (std::size_t i = 0; i < N; ++i) out[i] = s[i];
    return out;
  }

  std::string_view text(std::size_t n) {
    auto s = take(n);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

  constexpr void skip(std::size_t n) { (void)take(n); }

  // Moves to an absolute position; failing when it lies past the end.
  constexpr void seek(std::size_t pos) {
    if (!ok_ || pos > bytes_.size()) {
      fail();
      return;
    }
    pos_ = pos;
  }

  constexpr void fail() { ok_ = false; }

 private:
  constexpr std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      fail();
      return {};
    }
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends little-endian fields to a growing buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  template <std::integral T>
  void write(T value) {
    std::uint8_t b[sizeof(T)];
    detail::to_le_bytes(b, static_cast<detail::Unsigned<T>>(value));
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  void u8(std::uint8_t v) { write(v); }
  void u16(std::uint16_t v) { write(v); }
  void u32(std::uint32_t v) { write(v); }
  void u64(std::uint64_t v) { write(v); }
  void i64(std::int64_t v) { write(v); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view t) { out_.insert(out_.end(), t.begin(), t.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

  std::size_t size() const { return out_.size(); }
  const std::vector<std::uint8_t>& view() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Fills a caller's fixed area; a write that does not fit fails the writer
// (sticky) and writes nothing.
class FixedByteWriter {
 public:
  constexpr explicit FixedByteWriter(std::span<std::uint8_t> area) : area_(area) {}

  constexpr bool ok() const { return ok_; }
  constexpr std::size_t position() const { return pos_; }
  constexpr std::size_t remaining() const { return area_.size() - pos_; }

  template <std::integral T>
  constexpr void write(T value) {
    auto s = take(sizeof(T));
    if (!s.empty()) detail::to_le_bytes(s.data(), static_cast<detail::Unsigned<T>>(value));
  }
  constexpr void u8(std::uint8_t v) { write(v); }
  constexpr void u16(std::uint16_t v) { write(v); }
  constexpr void u32(std::uint32_t v) { write(v); }
  constexpr void u64(std::uint64_t v) { write(v); }
  constexpr void i64(std::int64_t v) { write(v); }
  constexpr void bytes(std::span<const std::uint8_t> b) {
    auto s = take(b.size());
    if (s.size() == b.size())
      for (std::size_t i = 0; i < b.size(); ++i) s[i] = b[i];
  }
  constexpr void zeros(std::size_t n) {
    auto s = take(n);
    for (auto& c : s) c = 0;
  }

 private:
  constexpr std::span<std::uint8_t> take(std::size_t n) {
    if (!ok_ || n > area_.size() - pos_) {
      ok_ = false;
      return {};
    }
    auto s = area_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  std::span<std::uint8_t> area_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vossel::base
