#pragma once
// Traced errors: an error value together with the trace of source locations
// through which it travelled, each optionally annotated with a short context
// message. The trace keeps at most 16 frames, the newest; `overflow` records
// that older ones were dropped.
//
// A `Traced` value is owned by one holder at a time and is not locked; the
// context texts and the source of `Internal` are shared with atomic reference
// counts, so copies of frames may live on several threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/dyn_error.hpp"
#include "vossel/error_set/kind_id.hpp"

namespace vossel::error_set {

inline constexpr std::size_t kMaxTraceFrames = 16;
inline constexpr std::size_t kInitialTraceFrames = 8;

using ContextText = std::shared_ptr<const std::string>;

// One frame of a trace. `file` is static text fixed at build time.
struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  ContextText context;  // absent in the frame recorded at creation

  // The caller's location, without context.
  static Location here(std::source_location loc = std::source_location::current()) {
    return Location{loc.file_name(), loc.line(), loc.column(), nullptr};
  }
  // The caller's location with `message` copied into a new shared text.
  static Location with_context(std::string_view message,
                               std::source_location loc = std::source_location::current()) {
    return Location{loc.file_name(), loc.line(), loc.column(),
                    std::make_shared<const std::string>(message)};
  }

  DebugValue debug_value() const;
};

struct Trace {
  std::vector<Location> locations;  // oldest first, at most kMaxTraceFrames
  bool overflow = false;            // set once a frame was dropped; never cleared

  // A trace with room for 8 frames holding `first`.
  static Trace starting_with(Location first);

  // A copy with room for exactly as many frames; context texts are shared.
  Trace copy() const;

  DebugValue debug_value() const;
};

// Appends `frame`; when 16 frames are held already, drops the oldest first and
// sets `overflow`.
void push_trace_frame(Trace& trace, Location frame);

// The kind that carries every error that is not one of the engine's own kinds.
struct Internal {
  static constexpr KindId id = KindId::Internal;
  SharedDynError source;  // never null in a value built by this library

  std::string display() const { return source ? source->display() : std::string(); }
  DebugValue debug_value() const;
};

// An engine error kind: a value type with a fixed `id`, a display text and a
// debug form.
template <class K>
concept ErrorKind = requires(const K& k) {
  { K::id } -> std::convertible_to<KindId>;
  { k.display() } -> std::convertible_to<std::string>;
  { k.debug_value() } -> std::convertible_to<DebugValue>;
};

// An error value with its trace. Invariant: `trace` holds at least one frame.
template <class E>
struct Traced {
  E inner;
  Trace trace;

  // For `Internal`: the newest context found among the frames, ": ", then the
  // source's text (the source's text alone when no frame has a context). For
  // every other kind: the kind's text alone.
  std::string display() const {
    if constexpr (std::is_same_v<E, Internal>) {
      for (auto it = trace.locations.rbegin(); it != trace.locations.rend(); ++it) {
        if (it->context) return *it->context + ": " + inner.display();
      }
      return inner.display();
    } else {
      return inner.display();
    }
  }

  // The underlying error: the source of `Internal`; none for the other kinds.
  const DynError* source() const {
    if constexpr (std::is_same_v<E, Internal>) {
      return inner.source.get();
    } else {
      return nullptr;
    }
  }

  DebugValue debug_value() const {
    return DebugValue::record("Traced").field("inner", inner.debug_value()).field("trace", trace.debug_value());
  }
  std::string debug(bool alternate = false) const { return debug_value().render(alternate); }
};

// Creates a traced error with one frame: the caller's location, no context.
template <class E>
Traced<E> new_traced(E inner, std::source_location loc = std::source_location::current()) {
  return Traced<E>{std::move(inner), Trace::starting_with(Location::here(loc))};
}

// Wraps a foreign error as `Internal` with a new trace whose one frame carries
// `message` as its context.
Traced<Internal> wrap_foreign(SharedDynError foreign, std::string_view message,
                              std::source_location loc = std::source_location::current());

// An engine kind moved into a dynamic error; it keeps its type identity, so
// `downcast_kind` can recover it.
template <ErrorKind K>
class KindError final : public DynError {
 public:
  explicit KindError(K kind) : kind_(std::move(kind)) {}
  std::string display() const override { return kind_.display(); }
  DebugValue debug_value() const override { return kind_.debug_value(); }
  std::optional<KindId> kind() const override { return K::id; }
  const K& value() const { return kind_; }

 private:
  K kind_;
};

// The engine kind `K` held by `error`, or null when it holds another error.
template <ErrorKind K>
const K* downcast_kind(const DynError* error) {
  if (error == nullptr || error->kind() != std::optional<KindId>(K::id)) return nullptr;
  return &static_cast<const KindError<K>*>(error)->value();
}

// A traced error over a dynamic error: the first step of every conversion
// between error sets. The trace is unchanged.
struct ErasedTraced {
  SharedDynError error;
  bool from_internal = false;  // `error` was already the shared source of an `Internal`
  Trace trace;
};

template <ErrorKind K>
ErasedTraced erase_inner(Traced<K> traced) {
  if constexpr (std::is_same_v<K, Internal>) {
    return ErasedTraced{std::move(traced.inner.source), true, std::move(traced.trace)};
  } else {
    return ErasedTraced{std::make_shared<const KindError<K>>(std::move(traced.inner)), false,
                        std::move(traced.trace)};
  }
}

}  // namespace vossel::error_set
