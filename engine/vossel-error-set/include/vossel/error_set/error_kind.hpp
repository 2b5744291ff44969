#pragma once
// The engine's error kinds. Each is a small value type with a fixed `id`
// (its place in `VosselErrorKind`), a display text and a debug form. Texts are
// inserted into the display text as they are, without quotes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/kind_id.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

// A kind without fields; displays a fixed text and debugs as its bare name.
template <KindId Id>
struct EmptyKind {
  static constexpr KindId id = Id;
  std::string display() const;
  DebugValue debug_value() const { return DebugValue::atom(std::string(kind_name(Id))); }
  bool operator==(const EmptyKind&) const = default;
};

using NodeNotFound = EmptyKind<KindId::NodeNotFound>;
using LinkNotFound = EmptyKind<KindId::LinkNotFound>;
using NotFound = EmptyKind<KindId::NotFound>;
using WriteRequired = EmptyKind<KindId::WriteRequired>;
using AlreadyLinked = EmptyKind<KindId::AlreadyLinked>;
using LayerNotFound = EmptyKind<KindId::LayerNotFound>;
using Disconnected = EmptyKind<KindId::Disconnected>;
using SlowDown = EmptyKind<KindId::SlowDown>;
using NotAuthorized = EmptyKind<KindId::NotAuthorized>;
using NotAuthenticated = EmptyKind<KindId::NotAuthenticated>;
using Maintenance = EmptyKind<KindId::Maintenance>;
using NoRemote = EmptyKind<KindId::NoRemote>;
using NothingStaged = EmptyKind<KindId::NothingStaged>;
using BranchAdvanced = EmptyKind<KindId::BranchAdvanced>;
using LockNotFound = EmptyKind<KindId::LockNotFound>;
using LockNotOwned = EmptyKind<KindId::LockNotOwned>;
using TokenNotFound = EmptyKind<KindId::TokenNotFound>;
using IdenticalMetadata = EmptyKind<KindId::IdenticalMetadata>;
using LocalModifications = EmptyKind<KindId::LocalModifications>;
using Divergent = EmptyKind<KindId::Divergent>;
using MaxHistorySearchDepth = EmptyKind<KindId::MaxHistorySearchDepth>;
using MissingIdentity = EmptyKind<KindId::MissingIdentity>;

// Kinds with fields. `debug_value` shows the name and the quoted fields.
#define VOSSEL_TEXT_KIND(Name, field_name)          \
  struct Name {                                     \
    static constexpr KindId id = KindId::Name;      \
    std::string field_name;                         \
    std::string display() const;                    \
    DebugValue debug_value() const;                 \
    bool operator==(const Name&) const = default;   \
  };

VOSSEL_TEXT_KIND(RepositoryAlreadyExists, path)
VOSSEL_TEXT_KIND(RepositoryNotFound, repository)
VOSSEL_TEXT_KIND(FileNotFound, resource)
VOSSEL_TEXT_KIND(RevisionNotFound, revision)
VOSSEL_TEXT_KIND(BranchNotFound, branch)
VOSSEL_TEXT_KIND(BranchAlreadyExists, branch)
VOSSEL_TEXT_KIND(Oversized, context)
VOSSEL_TEXT_KIND(InvalidPath, path)
VOSSEL_TEXT_KIND(InvalidArguments, reason)
VOSSEL_TEXT_KIND(NotSupported, operation)
VOSSEL_TEXT_KIND(SharedStoreNotFound, path)
VOSSEL_TEXT_KIND(Conflict, path)
VOSSEL_TEXT_KIND(LinkPathNotFound, path)
VOSSEL_TEXT_KIND(NotALink, path)
VOSSEL_TEXT_KIND(NotALayer, path)
VOSSEL_TEXT_KIND(DeleteCurrent, branch)
VOSSEL_TEXT_KIND(DeleteDefault, branch)
VOSSEL_TEXT_KIND(DeleteProtected, branch)
VOSSEL_TEXT_KIND(NotConnected, reason)
// The text-carrying kinds that only `FileWriteError` holds.
VOSSEL_TEXT_KIND(WriteFailed, reason)
VOSSEL_TEXT_KIND(InvalidAddress, address)

#undef VOSSEL_TEXT_KIND

// A node was reached under a parent other than its own.
struct InvalidNodeHierarchy {
  static constexpr KindId id = KindId::InvalidNodeHierarchy;
  std::uint32_t node = 0;
  std::uint32_t expected_parent = 0;
  std::uint32_t actual_parent = 0;
  std::string display() const;
  DebugValue debug_value() const;
  bool operator==(const InvalidNodeHierarchy&) const = default;
};

using Hash32 = std::array<std::uint8_t, 32>;

// A content address: the 32-byte hash and the 16-byte second part.
struct ContentAddress {
  Hash32 hash{};
  std::array<std::uint8_t, 16> second{};
  // 64 lowercase hexadecimal digits, "-", 32 lowercase hexadecimal digits.
  std::string to_hex() const;
  bool operator==(const ContentAddress&) const = default;
};

struct AddressNotFound {
  static constexpr KindId id = KindId::AddressNotFound;
  ContentAddress address;
  std::string display() const;
  DebugValue debug_value() const;  // AddressNotFound(<hex>-<hex>)
  bool operator==(const AddressNotFound&) const = default;
};

struct PayloadNotFound {
  static constexpr KindId id = KindId::PayloadNotFound;
  Hash32 hash{};
  std::string display() const;
  DebugValue debug_value() const;  // PayloadNotFound(<hex>)
  bool operator==(const PayloadNotFound&) const = default;
};

// Only in `MountError`.
struct MountsBusy {
  static constexpr KindId id = KindId::MountsBusy;
  std::vector<std::string> paths;
  std::string display() const;  // "Mounts are busy: a, b"
  DebugValue debug_value() const;
  bool operator==(const MountsBusy&) const = default;
};

// Only in `PushError`.
struct LinkDivergent {
  static constexpr KindId id = KindId::LinkDivergent;
  std::string path;
  std::string branch;
  std::string display() const;
  DebugValue debug_value() const;
  bool operator==(const LinkDivergent&) const = default;
};

// Lowercase hexadecimal of `bytes`.
std::string to_lower_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace vossel::error_set
