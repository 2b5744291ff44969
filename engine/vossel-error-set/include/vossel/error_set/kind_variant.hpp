#pragma once
// The value an error set holds: exactly one of its members' traced values,
// with the member's position as its index, like a `std::variant` of them (it
// answers `std::variant_size` and `std::variant_alternative` the same way).
// Not `std::variant` itself: with 45 members, libstdc++'s variant costs about
// two seconds of compile time per value type in every file that moves,
// copies or destroys one; here each operation is one table of small
// functions.
//
// Never empty: every member moves without throwing, and a copy assignment
// copies before it replaces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vossel::error_set {

template <class... T>
class KindVariant {
  static_assert(sizeof...(T) > 0 && sizeof...(T) < 256);
  static_assert((std::is_nothrow_move_constructible_v<T> && ...));

 public:
  template <std::size_t I>
  using Alternative = std::tuple_element_t<I, std::tuple<T...>>;

  template <std::size_t I, class... Args>
  explicit KindVariant(std::in_place_index_t<I>, Args&&... args) : index_(static_cast<std::uint8_t>(I)) {
    ::new (static_cast<void*>(storage_)) Alternative<I>(std::forward<Args>(args)...);
  }

  KindVariant(KindVariant&& other) noexcept : index_(other.index_) {
    ops().move[index_](storage_, other.storage_);
  }
  KindVariant(const KindVariant& other) : index_(other.index_) { ops().copy[index_](storage_, other.storage_); }
  KindVariant& operator=(KindVariant&& other) noexcept {
    if (this != &other) {
      ops().destroy[index_](storage_);
      index_ = other.index_;
      ops().move[index_](storage_, other.storage_);
    }
    return *this;
  }
  KindVariant& operator=(const KindVariant& other) {
    if (this != &other) *this = KindVariant(other);
    return *this;
  }
  ~KindVariant() { ops().destroy[index_](storage_); }

  std::size_t index() const noexcept { return index_; }

  template <std::size_t I>
  Alternative<I>* get_if() noexcept {
    return index_ == I ? std::launder(reinterpret_cast<Alternative<I>*>(storage_)) : nullptr;
  }
  template <std::size_t I>
  const Alternative<I>* get_if() const noexcept {
    return index_ == I ? std::launder(reinterpret_cast<const Alternative<I>*>(storage_)) : nullptr;
  }

 private:
  struct Ops {
    void (*move[sizeof...(T)])(void*, void*) noexcept;
    void (*copy[sizeof...(T)])(void*, const void*);
    void (*destroy[sizeof...(T)])(void*) noexcept;
  };
  template <class U>
  static void move_one(void* to, void* from) noexcept {
    ::new (to) U(std::move(*std::launder(static_cast<U*>(from))));
  }
  template <class U>
  static void copy_one(void* to, const void* from) {
    ::new (to) U(*std::launder(static_cast<const U*>(from)));
  }
  template <class U>
  static void destroy_one(void* at) noexcept {
    std::destroy_at(std::launder(static_cast<U*>(at)));
  }
  static const Ops& ops() {
    static constexpr Ops table{{&move_one<T>...}, {&copy_one<T>...}, {&destroy_one<T>...}};
    return table;
  }

  alignas(T...) unsigned char storage_[std::max({sizeof(T)...})];
  std::uint8_t index_;
};

namespace kind_variant_detail {

template <std::size_t I, class V>
decltype(auto) held(V&& v) {
  auto* p = v.template get_if<I>();
  if constexpr (std::is_lvalue_reference_v<V>) {
    return *p;
  } else {
    return std::move(*p);
  }
}

template <class F, class V>
using Result = decltype(std::declval<F>()(held<0>(std::declval<V>())));

template <class F, class V, std::size_t I>
Result<F, V> call_at(F&& f, V&& v) {
  return std::forward<F>(f)(held<I>(std::forward<V>(v)));
}

template <class F, class V, std::size_t... I>
Result<F, V> visit(F&& f, V&& v, std::index_sequence<I...>) {
  static constexpr Result<F, V> (*table[])(F&&, V&&) = {&call_at<F, V, I>...};
  return table[v.index()](std::forward<F>(f), std::forward<V>(v));
}

}  // namespace kind_variant_detail

// Calls `f` with the held value (as `std::visit` does with one variant);
// `f` gives the same type for every member.
template <class F, class V>
decltype(auto) visit(F&& f, V&& v) {
  return kind_variant_detail::visit(std::forward<F>(f), std::forward<V>(v),
                                    std::make_index_sequence<std::variant_size_v<std::remove_cvref_t<V>>>{});
}

}  // namespace vossel::error_set

template <class... T>
struct std::variant_size<vossel::error_set::KindVariant<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};

template <std::size_t I, class... T>
struct std::variant_alternative<I, vossel::error_set::KindVariant<T...>> {
  using type = std::tuple_element_t<I, std::tuple<T...>>;
};
