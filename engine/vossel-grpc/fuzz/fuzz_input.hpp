#pragma once
// The first input byte picks the message, the rest is its encoded form.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vossel::grpc::fuzz {

template <class Message>
bool parse_as(const std::uint8_t* data, std::size_t size, Message& message) {
  return message.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace vossel::grpc::fuzz
