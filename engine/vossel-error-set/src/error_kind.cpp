#include "vossel/error_set/error_kind.hpp"

#include <string_view>

namespace vossel::error_set {
namespace {

DebugValue one_text_field(std::string_view kind, std::string_view name, const std::string& value) {
  return DebugValue::record(std::string(kind)).field(std::string(name), DebugValue::quoted(value));
}

}  // namespace

template <KindId Id>
std::string EmptyKind<Id>::display() const {
  switch (Id) {
    case KindId::NodeNotFound: return "Node not found";
    case KindId::LinkNotFound: return "Link not found";
    case KindId::NotFound: return "Not found";
    case KindId::WriteRequired: return "Operation requires write access";
    case KindId::AlreadyLinked: return "Target repository is already used in a layer";
    case KindId::LayerNotFound: return "Layer not found";
    case KindId::Disconnected: return "Disconnected from server";
    case KindId::SlowDown: return "Store overloaded, slow down";
    case KindId::NotAuthorized: return "Not authorized to access repository";
    case KindId::NotAuthenticated: return "Not authenticated";
    case KindId::Maintenance: return "Server is in maintenance mode";
    case KindId::NoRemote: return "No remote configured";
    case KindId::NothingStaged: return "Nothing staged for commit";
    case KindId::BranchAdvanced: return "Branch has been advanced by another instance, sync and re-stage to commit";
    case KindId::LockNotFound: return "lock does not exist";
    case KindId::LockNotOwned: return "resource locked by somebody else";
    case KindId::TokenNotFound: return "No token stored";
    case KindId::IdenticalMetadata: return "New metadata was identical to original";
    case KindId::LocalModifications: return "Local modifications prevent synchronization";
    case KindId::Divergent: return "Branch history is divergent";
    case KindId::MaxHistorySearchDepth: return "Branch history has reached maximum search depth";
    case KindId::MissingIdentity:
      return "No commit identity configured; pass --identity or set identity in .vossel/config.toml";
    default: return std::string(kind_name(Id));
  }
}

template struct EmptyKind<KindId::NodeNotFound>;
template struct EmptyKind<KindId::LinkNotFound>;
template struct EmptyKind<KindId::NotFound>;
template struct EmptyKind<KindId::WriteRequired>;
template struct EmptyKind<KindId::AlreadyLinked>;
template struct EmptyKind<KindId::LayerNotFound>;
template struct EmptyKind<KindId::Disconnected>;
template struct EmptyKind<KindId::SlowDown>;
template struct EmptyKind<KindId::NotAuthorized>;
template struct EmptyKind<KindId::NotAuthenticated>;
template struct EmptyKind<KindId::Maintenance>;
template struct EmptyKind<KindId::NoRemote>;
template struct EmptyKind<KindId::NothingStaged>;
template struct EmptyKind<KindId::BranchAdvanced>;
template struct EmptyKind<KindId::LockNotFound>;
template struct EmptyKind<KindId::LockNotOwned>;
template struct EmptyKind<KindId::TokenNotFound>;
template struct EmptyKind<KindId::IdenticalMetadata>;
template struct EmptyKind<KindId::LocalModifications>;
template struct EmptyKind<KindId::Divergent>;
template struct EmptyKind<KindId::MaxHistorySearchDepth>;
template struct EmptyKind<KindId::MissingIdentity>;

#define VOSSEL_TEXT_KIND_IMPL(Name, field_name, prefix, suffix)                                   \
  std::string Name::display() const { return std::string(prefix) + field_name + suffix; }        \
  DebugValue Name::debug_value() const { return one_text_field(#Name, #field_name, field_name); }

VOSSEL_TEXT_KIND_IMPL(RepositoryAlreadyExists, path, "Repository already exist in path ", "")
VOSSEL_TEXT_KIND_IMPL(RepositoryNotFound, repository, "Repository not found: ", "")
VOSSEL_TEXT_KIND_IMPL(FileNotFound, resource, "file not found: ", "")
VOSSEL_TEXT_KIND_IMPL(RevisionNotFound, revision, "revision not found: ", "")
VOSSEL_TEXT_KIND_IMPL(BranchNotFound, branch, "branch not found: ", "")
VOSSEL_TEXT_KIND_IMPL(BranchAlreadyExists, branch, "Branch ", " already exists, use switch instead")
VOSSEL_TEXT_KIND_IMPL(Oversized, context, "Oversized: ", "")
VOSSEL_TEXT_KIND_IMPL(InvalidPath, path, "invalid path: ", "")
VOSSEL_TEXT_KIND_IMPL(InvalidArguments, reason, "invalid arguments: ", "")
VOSSEL_TEXT_KIND_IMPL(NotSupported, operation, "Operation not supported: ", "")
VOSSEL_TEXT_KIND_IMPL(SharedStoreNotFound, path, "A shared store was supposed to exist at ", "")
VOSSEL_TEXT_KIND_IMPL(Conflict, path, "Unable to commit when ", " is still in conflict")
VOSSEL_TEXT_KIND_IMPL(LinkPathNotFound, path, "Link not found at path: ", "")
VOSSEL_TEXT_KIND_IMPL(NotALink, path, "Path is not a link: ", "")
VOSSEL_TEXT_KIND_IMPL(NotALayer, path, "Path is not a layer: ", "")
VOSSEL_TEXT_KIND_IMPL(DeleteCurrent, branch, "Cannot delete the current branch: ", "")
VOSSEL_TEXT_KIND_IMPL(DeleteDefault, branch, "Unable to delete default branch: ", "")
VOSSEL_TEXT_KIND_IMPL(DeleteProtected, branch, "Unable to delete a protected branch: ", "")
VOSSEL_TEXT_KIND_IMPL(NotConnected, reason, "Not connected to remote: ", "")
VOSSEL_TEXT_KIND_IMPL(WriteFailed, reason, "Failed to write file: ", "")
VOSSEL_TEXT_KIND_IMPL(InvalidAddress, address, "invalid address: ", "")

#undef VOSSEL_TEXT_KIND_IMPL

std::string InvalidNodeHierarchy::display() const {
  return "Node " + std::to_string(node) + " has parent " + std::to_string(actual_parent) +
         " but was reached as a child of " + std::to_string(expected_parent);
}

DebugValue InvalidNodeHierarchy::debug_value() const {
  return DebugValue::record("InvalidNodeHierarchy")
      .field("node", DebugValue::atom(std::to_string(node)))
      .field("expected_parent", DebugValue::atom(std::to_string(expected_parent)))
      .field("actual_parent", DebugValue::atom(std::to_string(actual_parent)));
}

std::string to_lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string ContentAddress::to_hex() const {
  return to_lower_hex(hash.data(), hash.size()) + "-" + to_lower_hex(second.data(), second.size());
}

std::string AddressNotFound::display() const { return "Address not found: " + address.to_hex(); }

DebugValue AddressNotFound::debug_value() const {
  return DebugValue::tuple("AddressNotFound").item(DebugValue::atom(address.to_hex()));
}

std::string PayloadNotFound::display() const { return "Payload not found: " + to_lower_hex(hash.data(), hash.size()); }

DebugValue PayloadNotFound::debug_value() const {
  return DebugValue::tuple("PayloadNotFound").item(DebugValue::atom(to_lower_hex(hash.data(), hash.size())));
}

std::string MountsBusy::display() const {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += paths[i];
  }
  return "Mounts are busy: " + joined;
}

DebugValue MountsBusy::debug_value() const {
  DebugValue list = DebugValue::list();
  for (const std::string& p : paths) list.item(DebugValue::quoted(p));
  return DebugValue::record("MountsBusy").field("paths", std::move(list));
}

std::string LinkDivergent::display() const {
  return "Can't push the link at " + path + " (branch " + branch +
         "): the remote branch has newer revisions than yours";
}

DebugValue LinkDivergent::debug_value() const {
  return DebugValue::record("LinkDivergent")
      .field("path", DebugValue::quoted(path))
      .field("branch", DebugValue::quoted(branch));
}

}  // namespace vossel::error_set
