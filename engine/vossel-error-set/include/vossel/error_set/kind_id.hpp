#pragma once
// Identity of every engine error kind: its place in `VosselErrorKind`, its
// name and the code the client interface reports for it.

#include <cstdint>
#include <string_view>

namespace vossel::error_set {

// Values 0..44 are the positions in `VosselErrorKind`. The last three kinds
// live in one error set each and are not part of `VosselErrorKind`.
enum class KindId : std::uint8_t {
  RepositoryAlreadyExists = 0,
  RepositoryNotFound,
  NodeNotFound,
  LinkNotFound,
  NotFound,
  FileNotFound,
  RevisionNotFound,
  BranchNotFound,
  BranchAlreadyExists,
  WriteRequired,
  Oversized,
  InvalidPath,
  InvalidNodeHierarchy,
  InvalidArguments,
  AddressNotFound,
  PayloadNotFound,
  AlreadyLinked,
  LayerNotFound,
  Disconnected,
  SlowDown,
  NotAuthorized,
  NotAuthenticated,
  Maintenance,
  NoRemote,
  NotSupported,
  SharedStoreNotFound,
  Conflict,
  NothingStaged,
  BranchAdvanced,
  LinkPathNotFound,
  NotALink,
  NotALayer,
  LockNotFound,
  LockNotOwned,
  TokenNotFound,
  IdenticalMetadata,
  LocalModifications,
  DeleteCurrent,
  DeleteDefault,
  DeleteProtected,
  Divergent,
  MaxHistorySearchDepth,
  NotConnected,
  MissingIdentity,
  Internal,  // 44
  MountsBusy,
  LinkDivergent,
  WriteFailed,
  InvalidAddress,
};

inline constexpr int kVosselErrorKindCount = 45;

// The kind's name as written in code ("NodeNotFound").
std::string_view kind_name(KindId id);

// The client-interface code of the kind: the table's code, -1 for `Internal`.
// `LinkDivergent` (52) and `InvalidAddress` (5) have codes of their own;
// `MountsBusy` and `WriteFailed`
// have none and report -1, as they do once they travel as `Internal`.
std::int32_t kind_code(KindId id);

}  // namespace vossel::error_set
