#pragma once
// Error construction for the mount procedure, the mount path helpers and the
// repository opener: message constructors that make a set's `Internal` from a
// text, and one context adder per kind of failure those steps meet. Every
// adder lets a success through untouched. `with_mount_path_context` keeps a
// kind the caller's set names (the frame goes onto that member's own trace);
// the other adders keep the failure whole as the source of a new `Internal`
// whose one frame carries the message, so the failure's own kind and trace
// stay readable below the message.
//
// Plain functions over caller-owned values; no locks.

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vossel/error_set/context_steps.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {

inline constexpr std::string_view kSwfsUnavailable = "SWFS is only available on x86-64 Windows";

// A failure that is only a number: a bare 64-bit code or a one-byte kind.
// Displays "<label> <value>" ("error code 5").
class NumericError final : public DynError {
 public:
  NumericError(std::string_view label, std::uint64_t value) : label_(label), value_(value) {}
  std::string display() const override { return std::string(label_) + " " + std::to_string(value_); }
  DebugValue debug_value() const override {
    return DebugValue::tuple(std::string(label_)).item(DebugValue::atom(std::to_string(value_)));
  }
  std::uint64_t value() const { return value_; }

 private:
  std::string_view label_;  // static text
  std::uint64_t value_;
};

// `Target`'s `Internal` holding the message `text`; its one frame is the
// caller's location without message ("Attempting to mount a non-SWFS
// instance", "Unable to stringify mount path").
template <AnyErrorSet Target>
Target message_error(std::string text, std::source_location loc = std::source_location::current()) {
  return Target::internal(std::move(text), loc);
}

// The failure of every SWFS platform call on this platform.
template <AnyErrorSet Target>
Target swfs_unavailable_error(std::source_location loc = std::source_location::current()) {
  return Target::internal(std::string(kSwfsUnavailable), loc);
}

namespace mount_detail {

template <AnyErrorSet Target, class T, class E, class MakeSource>
std::expected<T, Target> wrap_whole(std::expected<T, E>&& result, std::string_view message, MakeSource&& make_source,
                                    std::source_location loc) {
  if (result.has_value()) return context_detail::pass_success<Target>(result);
  return std::unexpected(
      Target(wrap_foreign(std::forward<MakeSource>(make_source)(std::move(result).error()), message, loc)));
}

}  // namespace mount_detail

// A failed `make_mount_path`: "Failed to make mount path".
template <AnyErrorSet Target, class T>
std::expected<T, Target> with_mount_path_context(std::expected<T, PathError>&& result,
                                                 std::source_location loc = std::source_location::current()) {
  return add_context<Target>(std::move(result), "Failed to make mount path", loc);
}

// A failed load of the current state before mounting.
template <AnyErrorSet Target, class T, IncomingError E>
std::expected<T, Target> with_context_update_state(std::expected<T, E>&& result,
                                                   std::source_location loc = std::source_location::current()) {
  return mount_detail::wrap_whole<Target>(std::move(result), "Updating state before mounting",
                                          [](E e) { return share_whole_error(std::move(e)); }, loc);
}

// A failed conversion of the mount path to a NUL-terminated string.
template <AnyErrorSet Target, class T, IncomingError E>
std::expected<T, Target> with_context_mount_path_cstring(std::expected<T, E>&& result,
                                                         std::source_location loc = std::source_location::current()) {
  return mount_detail::wrap_whole<Target>(std::move(result), "Nul terminating mount path",
                                          [](E e) { return share_whole_error(std::move(e)); }, loc);
}

// A failed open of the immutable store for a mount.
template <AnyErrorSet Target, class T, IncomingError E>
std::expected<T, Target> with_context_immutable_store(std::expected<T, E>&& result,
                                                      std::source_location loc = std::source_location::current()) {
  return mount_detail::wrap_whole<Target>(std::move(result), "Creating immutable store",
                                          [](E e) { return share_whole_error(std::move(e)); }, loc);
}

// A repository anchor that failed to decode with a one-byte kind.
template <AnyErrorSet Target, class T>
std::expected<T, Target> with_context_anchor(std::expected<T, std::uint8_t>&& result,
                                             std::source_location loc = std::source_location::current()) {
  return mount_detail::wrap_whole<Target>(
      std::move(result), "Failed to deserialize repository anchor",
      [](std::uint8_t kind) -> SharedDynError { return std::make_shared<const NumericError>("error kind", kind); },
      loc);
}

// Exclusive access to a repository refused with a bare 64-bit code.
template <AnyErrorSet Target, class T>
std::expected<T, Target> with_context_exclusive_access(std::expected<T, std::uint64_t>&& result,
                                                       std::source_location loc = std::source_location::current()) {
  return mount_detail::wrap_whole<Target>(
      std::move(result), "Failed to get exclusive access to repository",
      [](std::uint64_t code) -> SharedDynError { return std::make_shared<const NumericError>("error code", code); },
      loc);
}

}  // namespace vossel::error_set
