#pragma once
// Error sets: the enumeration of kinds one engine operation or layer can fail
// with, each variant holding a `Traced` value of its kind. Every set ends with
// `Internal`, which catches whatever the set does not name. Converting a value
// into another set keeps its trace; a kind the target lacks becomes `Internal`
// with the kind as its shared source, and an `Internal` stays `Internal` with
// the very same source.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vossel/error_set/error_kind.hpp"
#include "vossel/error_set/kind_variant.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

template <class Tag, ErrorKind... Kinds>
class ErrorSet;

template <class T>
struct is_error_set : std::false_type {};
template <class Tag, class... K>
struct is_error_set<ErrorSet<Tag, K...>> : std::true_type {};
template <class T>
concept AnyErrorSet = is_error_set<std::remove_cvref_t<T>>::value;

template <class T>
struct is_traced : std::false_type {};
template <class K>
struct is_traced<Traced<K>> : std::true_type {};

namespace detail {

// What the members of a set ask of the value it holds, instantiated per value
// type rather than per set: most sets share one value type (the 45 kinds in
// table order), and member templates of the set itself are compiled again for
// every set and every file (the engine's heaviest files spent seconds in them).
template <class Value>
struct ValueOps;
template <class... K>
struct ValueOps<KindVariant<Traced<K>...>> {
  using Value = KindVariant<Traced<K>...>;

  template <std::size_t I>
  static const Trace& trace_at(const Value& v) {
    return v.template get_if<I>()->trace;
  }
  template <std::size_t I>
  static std::string display_at(const Value& v) {
    return v.template get_if<I>()->display();
  }
  template <std::size_t I>
  static DebugValue debug_at(const Value& v) {
    return v.template get_if<I>()->debug_value();
  }

  template <std::size_t... I>
  static const Trace& trace(const Value& v, std::index_sequence<I...>) {
    static constexpr const Trace& (*table[])(const Value&) = {&trace_at<I>...};
    return table[v.index()](v);
  }
  static const Trace& trace(const Value& v) { return trace(v, std::index_sequence_for<K...>{}); }

  template <std::size_t... I>
  static std::string display(const Value& v, std::index_sequence<I...>) {
    static constexpr std::string (*table[])(const Value&) = {&display_at<I>...};
    return table[v.index()](v);
  }
  static std::string display(const Value& v) { return display(v, std::index_sequence_for<K...>{}); }

  template <std::size_t... I>
  static DebugValue debug_value(const Value& v, std::index_sequence<I...>) {
    static constexpr DebugValue (*table[])(const Value&) = {&debug_at<I>...};
    return table[v.index()](v);
  }
  static DebugValue debug_value(const Value& v) { return debug_value(v, std::index_sequence_for<K...>{}); }

  static KindId kind(const Value& v) {
    static constexpr KindId ids[] = {K::id...};
    return ids[v.index()];
  }
  // Only `Internal` (always a set's last member) has a source.
  static const DynError* source(const Value& v) {
    if (v.index() + 1 != sizeof...(K)) return nullptr;
    return v.template get_if<sizeof...(K) - 1>()->source();
  }
};

// The position of `K` among `Kinds`, or the count when it is not one of them.
template <class K, class... Kinds>
constexpr std::size_t kind_position() {
  constexpr bool same[] = {std::is_same_v<K, Kinds>...};
  std::size_t i = 0;
  while (i < sizeof...(Kinds) && !same[i]) ++i;
  return i;
}

}  // namespace detail

// `Tag` names the set (`Tag::name`) and makes sets with the same members
// distinct types. Not locked: one holder at a time.
template <class Tag, ErrorKind... Kinds>
class ErrorSet {
  static_assert(sizeof...(Kinds) > 0);
  static_assert(std::is_same_v<std::tuple_element_t<sizeof...(Kinds) - 1, std::tuple<Kinds...>>, Internal>,
                "every error set ends with Internal");

 public:
  using Value = KindVariant<Traced<Kinds>...>;

  template <class K>
  static constexpr bool has_kind = (std::is_same_v<K, Kinds> || ...);

  // A traced kind; one the set lacks becomes `Internal`.
  template <ErrorKind K>
  ErrorSet(Traced<K> traced) : value_(from_traced(std::move(traced))) {}  // NOLINT: implicit by design

  // Conversion from another set by kind; the trace moves unchanged.
  template <class OtherTag, class... OtherKinds>
    requires(!std::is_same_v<ErrorSet<OtherTag, OtherKinds...>, ErrorSet>)
  ErrorSet(ErrorSet<OtherTag, OtherKinds...> other)  // NOLINT: implicit by design
      : value_(convert(std::move(other).value())) {}

  // A new error of `kind` with one frame: the caller's location, no context.
  template <ErrorKind K>
  static ErrorSet make(K kind, std::source_location loc = std::source_location::current()) {
    return ErrorSet(new_traced(std::move(kind), loc));
  }
  // `Internal` from a plain message that displays as itself.
  static ErrorSet internal(std::string message, std::source_location loc = std::source_location::current()) {
    return ErrorSet(new_traced(Internal{make_message_error(std::move(message))}, loc));
  }
  // `Internal` from a foreign error, without context.
  static ErrorSet internal(SharedDynError foreign, std::source_location loc = std::source_location::current()) {
    return ErrorSet(new_traced(Internal{std::move(foreign)}, loc));
  }
  // `Internal` from a foreign error; the one frame carries `message`.
  static ErrorSet wrap(SharedDynError foreign, std::string_view message,
                       std::source_location loc = std::source_location::current()) {
    return ErrorSet(wrap_foreign(std::move(foreign), message, loc));
  }
  // `Internal` from an operating-system error; the one frame carries `message`.
  static ErrorSet io(std::error_code code, std::string_view message,
                     std::source_location loc = std::source_location::current()) {
    return ErrorSet(wrap_foreign(make_io_error(code), message, loc));
  }

  const Value& value() const& { return value_; }
  Value& value() & { return value_; }
  Value&& value() && { return std::move(value_); }

  template <ErrorKind K>
  bool is() const {
    return value_.index() == detail::kind_position<K, Kinds...>();
  }
  template <ErrorKind K>
  const Traced<K>* get_if() const {
    constexpr std::size_t at = detail::kind_position<K, Kinds...>();
    if constexpr (at < sizeof...(Kinds)) {
      return value_.template get_if<at>();
    } else {
      return nullptr;
    }
  }

  KindId kind() const { return Ops::kind(value_); }
  std::string_view kind_name() const { return error_set::kind_name(kind()); }
  // The client-interface code of the held kind (-1 for `Internal`), looked up
  // in the set's own table by member position; every set's table gives a kind
  // the same code.
  std::int32_t code() const { return member_codes()[value_.index()]; }

  // The code of each member, in member order.
  static const std::array<std::int32_t, sizeof...(Kinds)>& member_codes() {
    static const std::array<std::int32_t, sizeof...(Kinds)> table{kind_code(Kinds::id)...};
    return table;
  }

  // The trace inside whichever variant is held (`trace_of`).
  const Trace& trace() const { return Ops::trace(value_); }
  Trace& trace() { return const_cast<Trace&>(Ops::trace(value_)); }

  // Pushes `frame` onto the held trace (`push_frame_onto_error`).
  void push_frame(Location frame) { push_trace_frame(trace(), std::move(frame)); }

  // Pushes a frame with the caller's location and `message`.
  ErrorSet context(std::string_view message, std::source_location loc = std::source_location::current()) && {
    push_frame(Location::with_context(message, loc));
    return std::move(*this);
  }

  std::string display() const { return Ops::display(value_); }
  // The held kind's name around the debug form of its `Traced` value.
  DebugValue debug_value() const { return DebugValue::tuple(std::string(kind_name())).item(Ops::debug_value(value_)); }
  std::string debug(bool alternate = false) const { return debug_value().render(alternate); }

  // The source of `Internal`; null for the other kinds.
  const DynError* source() const { return Ops::source(value_); }
  // The operating-system error at the root of an `Internal`, if there is one.
  std::optional<std::error_code> io_error_code() const { return find_io_error_code(source()); }

  // Conversion into `Target` by kind (`into`).
  template <AnyErrorSet Target>
  Target into() && {
    return Target(std::move(*this));
  }

 private:
  using Ops = detail::ValueOps<Value>;

  template <ErrorKind K>
  static Value from_traced(Traced<K>&& t) {
    constexpr std::size_t at = detail::kind_position<K, Kinds...>();
    if constexpr (at < sizeof...(Kinds)) {
      return Value(std::in_place_index<at>, std::move(t));
    } else {
      ErasedTraced erased = erase_inner(std::move(t));
      return Value(std::in_place_index<sizeof...(Kinds) - 1>,
                   Traced<Internal>{Internal{std::move(erased.error)}, std::move(erased.trace)});
    }
  }

  // Another set's value by kind. Sets of the same members in the same order
  // share the value type, which moves as it is.
  template <class OtherValue>
  static Value convert(OtherValue&& other) {
    if constexpr (std::is_same_v<OtherValue, Value>) {
      return std::move(other);
    } else {
      return convert_by_index(std::move(other), std::make_index_sequence<std::variant_size_v<OtherValue>>{});
    }
  }
  template <class OtherValue, std::size_t I>
  static Value convert_at(OtherValue&& other) {
    return from_traced(std::move(*other.template get_if<I>()));
  }
  template <class OtherValue, std::size_t... I>
  static Value convert_by_index(OtherValue&& other, std::index_sequence<I...>) {
    static constexpr Value (*table[])(OtherValue&&) = {&convert_at<OtherValue, I>...};
    return table[other.index()](std::move(other));
  }

  Value value_;
};

// --- The sets -------------------------------------------------------------

template <class... K>
struct KindList {};

using AllKinds = KindList<RepositoryAlreadyExists, RepositoryNotFound, NodeNotFound, LinkNotFound, NotFound,
                          FileNotFound, RevisionNotFound, BranchNotFound, BranchAlreadyExists, WriteRequired,
                          Oversized, InvalidPath, InvalidNodeHierarchy, InvalidArguments, AddressNotFound,
                          PayloadNotFound, AlreadyLinked, LayerNotFound, Disconnected, SlowDown, NotAuthorized,
                          NotAuthenticated, Maintenance, NoRemote, NotSupported, SharedStoreNotFound, Conflict,
                          NothingStaged, BranchAdvanced, LinkPathNotFound, NotALink, NotALayer, LockNotFound,
                          LockNotOwned, TokenNotFound, IdenticalMetadata, LocalModifications, DeleteCurrent,
                          DeleteDefault, DeleteProtected, Divergent, MaxHistorySearchDepth, NotConnected,
                          MissingIdentity>;

template <class Tag, class List, class... Extra>
struct SetWithAll;
template <class Tag, class... K, class... Extra>
struct SetWithAll<Tag, KindList<K...>, Extra...> {
  using type = ErrorSet<Tag, K..., Extra...>;
};

#define VOSSEL_SET_TAG(Name)                              \
  struct Name##Tag {                                      \
    static constexpr std::string_view name = #Name;       \
  }

#define VOSSEL_ALL_KINDS_SET(Name, ...) \
  VOSSEL_SET_TAG(Name);                 \
  using Name = SetWithAll<Name##Tag, AllKinds, __VA_ARGS__ __VA_OPT__(,) Internal>::type

#define VOSSEL_ERROR_SET(Name, ...) \
  VOSSEL_SET_TAG(Name);             \
  using Name = ErrorSet<Name##Tag, __VA_ARGS__, Internal>

// The union of all 45 kinds, in table order.
VOSSEL_ALL_KINDS_SET(VosselErrorKind);

VOSSEL_ALL_KINDS_SET(StateError);
VOSSEL_ALL_KINDS_SET(MergeError);
VOSSEL_ALL_KINDS_SET(BranchError);
VOSSEL_ALL_KINDS_SET(BranchCreateError);
VOSSEL_ALL_KINDS_SET(BranchInfoError);
VOSSEL_ALL_KINDS_SET(BranchResetError);
VOSSEL_ALL_KINDS_SET(RepositoryError);
VOSSEL_ALL_KINDS_SET(CommitError);
VOSSEL_ALL_KINDS_SET(StageError);
VOSSEL_ALL_KINDS_SET(LayerError);
VOSSEL_ALL_KINDS_SET(LinkError);
VOSSEL_ALL_KINDS_SET(FileError);
VOSSEL_ALL_KINDS_SET(FileInfoError);
VOSSEL_ALL_KINDS_SET(FileHistoryError);
VOSSEL_ALL_KINDS_SET(UnstageError);
VOSSEL_ALL_KINDS_SET(StatusError);
VOSSEL_ALL_KINDS_SET(CloneError);
VOSSEL_ALL_KINDS_SET(DependencyError);
VOSSEL_ALL_KINDS_SET(DirtyError);
VOSSEL_ALL_KINDS_SET(RevisionDiffError);
VOSSEL_ALL_KINDS_SET(RevisionInfoError);
VOSSEL_ALL_KINDS_SET(RevisionHistoryError);
VOSSEL_ALL_KINDS_SET(HistoryError);
VOSSEL_ALL_KINDS_SET(RepositoryCreateError);
VOSSEL_ALL_KINDS_SET(PushError, LinkDivergent);
VOSSEL_ALL_KINDS_SET(FileWriteError, WriteFailed, InvalidAddress);
VOSSEL_ALL_KINDS_SET(SyncError);

// The file reset call's set: the 45 kinds in a member order of its own, so its
// member positions say nothing about a kind's code.
VOSSEL_SET_TAG(FileResetError);
using FileResetError =
    ErrorSet<FileResetErrorTag, MissingIdentity, NotConnected, MaxHistorySearchDepth, Divergent, DeleteProtected,
             DeleteDefault, DeleteCurrent, LocalModifications, IdenticalMetadata, TokenNotFound, LockNotOwned,
             LockNotFound, NotALayer, NotALink, LinkPathNotFound, BranchAdvanced, NothingStaged, Conflict,
             SharedStoreNotFound, NotSupported, NoRemote, Maintenance, NotAuthenticated, NotAuthorized, SlowDown,
             Disconnected, LayerNotFound, AlreadyLinked, PayloadNotFound, AddressNotFound, InvalidArguments,
             InvalidNodeHierarchy, InvalidPath, Oversized, WriteRequired, BranchAlreadyExists, BranchNotFound,
             RevisionNotFound, FileNotFound, NotFound, LinkNotFound, NodeNotFound, RepositoryNotFound,
             RepositoryAlreadyExists, Internal>;

// Realization's set lists the kinds in an order of its own (argument and
// access failures first); codes still come from the one table, by kind.
VOSSEL_SET_TAG(RealizeError);
using RealizeError =
    ErrorSet<RealizeErrorTag, InvalidArguments, WriteRequired, NoRemote, RevisionNotFound, LocalModifications,
             Disconnected, NotAuthenticated, NotAuthorized, SlowDown, Maintenance, AlreadyLinked, BranchAdvanced,
             BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent,
             FileNotFound, IdenticalMetadata, InvalidNodeHierarchy, InvalidPath, LayerNotFound, LinkNotFound,
             LinkPathNotFound, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NodeNotFound, NotALayer, NotALink,
             NotFound, NothingStaged, NotSupported, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound,
             TokenNotFound, AddressNotFound, NotConnected, Oversized, PayloadNotFound, MissingIdentity, Internal>;

// The revision code's kinds in their own declaration order; codes still come
// from the one table, by kind.
VOSSEL_SET_TAG(RevisionErrorKind);
using RevisionErrorKind =
    ErrorSet<RevisionErrorKindTag, NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired, Oversized,
             InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound, Disconnected, Maintenance,
             NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported, PayloadNotFound, SlowDown,
             AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
             DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, LayerNotFound,
             LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
             NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound,
             TokenNotFound, MissingIdentity, Internal>;

// The storage sets keep their member positions (storage_errors.hpp lists them).
VOSSEL_ERROR_SET(StorageError, AddressNotFound, PayloadNotFound, NotConnected, Disconnected, SlowDown, Oversized,
                 InvalidArguments, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported);
VOSSEL_ERROR_SET(MutableStoreError, AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound, Disconnected,
                 NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported);
VOSSEL_ERROR_SET(DataStoreError, AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound, Disconnected,
                 NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported);
VOSSEL_ERROR_SET(TransportError, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
                 AddressNotFound, NoRemote, NotSupported, Oversized);
VOSSEL_ERROR_SET(LoginError, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
                 AddressNotFound, NoRemote, NotSupported, Oversized, TokenNotFound);
VOSSEL_ERROR_SET(SharedStoreError, SharedStoreNotFound, AddressNotFound, Disconnected, InvalidPath, Maintenance,
                 NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported, Oversized, PayloadNotFound,
                 SlowDown);
VOSSEL_ERROR_SET(MetadataError, InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound, NotFound,
                 WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected, SlowDown, Maintenance,
                 NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported);
VOSSEL_ERROR_SET(InstanceError, InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound, NotFound,
                 WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected, SlowDown, Maintenance,
                 NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported);
VOSSEL_ERROR_SET(FilesystemProviderError, FileNotFound, InvalidArguments, InvalidPath, LocalModifications,
                 NotSupported);
VOSSEL_ERROR_SET(ImmutableStoreOpenError, NotSupported, PayloadNotFound);
VOSSEL_ERROR_SET(DecompressError, NotSupported);
VOSSEL_ERROR_SET(AnchorError, InvalidArguments, WriteRequired);
VOSSEL_ERROR_SET(NotificationClientError, NotAuthenticated, NotAuthorized);
VOSSEL_ERROR_SET(StateDiffError, InvalidArguments, SlowDown);
VOSSEL_ERROR_SET(MountError, InvalidPath, MountsBusy);
VOSSEL_ERROR_SET(MergeCarryError, InvalidArguments);
VOSSEL_ERROR_SET(PathFilterError, InvalidArguments);
VOSSEL_ERROR_SET(FindError, SlowDown);
VOSSEL_ERROR_SET(PathError, InvalidPath);

// The traced shared error, where only foreign errors can occur.
VOSSEL_SET_TAG(SharedError);
using SharedError = ErrorSet<SharedErrorTag, Internal>;

#undef VOSSEL_ERROR_SET
#undef VOSSEL_ALL_KINDS_SET
#undef VOSSEL_SET_TAG

// --- Context --------------------------------------------------------------

namespace detail {
template <AnyErrorSet Target, class E>
Target with_context_frame(E&& error, Location frame) {
  using Plain = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<Plain, std::error_code>) {
    return Target(Traced<Internal>{Internal{make_io_error(error)}, Trace::starting_with(std::move(frame))});
  } else if constexpr (std::is_same_v<Plain, SharedDynError>) {
    return Target(Traced<Internal>{Internal{std::forward<E>(error)}, Trace::starting_with(std::move(frame))});
  } else {
    static_assert(AnyErrorSet<Plain> || is_traced<Plain>::value, "add_context needs an engine error");
    Target converted(std::forward<E>(error));
    converted.push_frame(std::move(frame));
    return converted;
  }
}
}  // namespace detail

// Annotates a failed `result` with what was being done: converts the error
// into `Target` (trace kept) and pushes a frame {caller's location, message}.
// A foreign `std::error_code` or shared dynamic error becomes `Internal` whose
// one frame carries the message. A successful result passes through and
// nothing is allocated.
template <AnyErrorSet Target, class T, class E>
std::expected<T, Target> add_context(std::expected<T, E>&& result, std::string_view message,
                                     std::source_location loc = std::source_location::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::expected<T, Target>(std::in_place, std::move(*result));
    }
  }
  return std::unexpected(detail::with_context_frame<Target>(std::move(result).error(),
                                                            Location::with_context(message, loc)));
}

// As `add_context`, but the message is only built (by `make_message()`) when
// `result` failed; for messages formatted from arguments.
template <AnyErrorSet Target, class T, class E, std::invocable MakeMessage>
std::expected<T, Target> add_context_with(std::expected<T, E>&& result, MakeMessage&& make_message,
                                          std::source_location loc = std::source_location::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::expected<T, Target>(std::in_place, std::move(*result));
    }
  }
  const std::string message = std::forward<MakeMessage>(make_message)();
  return std::unexpected(detail::with_context_frame<Target>(std::move(result).error(),
                                                            Location::with_context(message, loc)));
}

}  // namespace vossel::error_set
