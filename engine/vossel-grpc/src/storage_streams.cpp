#include "storage_streams.hpp"

#include "vossel/base/fragment_size.hpp"

namespace vossel::grpc::streams {

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> fragment_header_problem(const storage::Fragment& header) {
  constexpr std::uint64_t kThreshold = base::FRAGMENT_SIZE_THRESHOLD;
  if (header.size_payload == 0) return "fragment response has size_payload == 0";
  if (header.size_payload > kThreshold) return "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  if (header.size_content < header.size_payload) return "fragment response size_payload exceeds size_content";
  if ((header.flags & 1u) != 0) {
    if ((header.flags & 0xfeu) != 0) return "fragment response has both fragmented and compressed flags set";
    return std::nullopt;
  }
  if (header.size_content > kThreshold)
    return "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  return std::nullopt;
}

}  // namespace vossel::grpc::streams
