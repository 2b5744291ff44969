/*
 * Looks up the name and numeric code of a kind in a constant table indexed by the enum value. An
 * id outside the table makes at() throw std::out_of_range. Codes are not unique: Internal,
 * MountsBusy and WriteFailed share -1, so a code cannot always be turned back into its kind.
 */
#include "vossel/error_set/kind_id.hpp"

#include <array>

namespace vossel::error_set {
namespace {

// Rows carry no id, so a row inserted out of step with the enum shifts the results of all later
// kinds. For example, id value 3 reads the fourth row, LinkNotFound with code 84.
struct KindRow {
  std::string_view name;
  std::int32_t code;
};

// In `KindId` order.
constexpr std::array<KindRow, 49> kKinds{{
    {"RepositoryAlreadyExists", 58},
    {"RepositoryNotFound", 89},
    {"NodeNotFound", 83},
    {"LinkNotFound", 84},
    {"NotFound", 79},
    {"FileNotFound", 82},
    {"RevisionNotFound", 88},
    {"BranchNotFound", 87},
    {"BranchAlreadyExists", 57},
    {"WriteRequired", 19},
    {"Oversized", 118},
    {"InvalidPath", 4},
    {"InvalidNodeHierarchy", 8},
    {"InvalidArguments", 3},
    {"AddressNotFound", 80},
    {"PayloadNotFound", 81},
    {"AlreadyLinked", 56},
    {"LayerNotFound", 86},
    {"Disconnected", 28},
    {"SlowDown", 31},
    {"NotAuthorized", 17},
    {"NotAuthenticated", 16},
    {"Maintenance", 30},
    {"NoRemote", 111},
    {"NotSupported", 9},
    {"SharedStoreNotFound", 90},
    {"Conflict", 43},
    {"NothingStaged", 40},
    {"BranchAdvanced", 41},
    {"LinkPathNotFound", 85},
    {"NotALink", 6},
    {"NotALayer", 7},
    {"LockNotFound", 91},
    {"LockNotOwned", 45},
    {"TokenNotFound", 18},
    {"IdenticalMetadata", 46},
    {"LocalModifications", 44},
    {"DeleteCurrent", 48},
    {"DeleteDefault", 49},
    {"DeleteProtected", 47},
    {"Divergent", 42},
    {"MaxHistorySearchDepth", 119},
    {"NotConnected", 29},
    {"MissingIdentity", 110},
    {"Internal", -1},
    {"MountsBusy", -1},
    {"LinkDivergent", 52},
    {"WriteFailed", -1},
    {"InvalidAddress", 5},
}};

}  // namespace

std::string_view kind_name(KindId id) { return kKinds.at(static_cast<std::size_t>(id)).name; }

std::int32_t kind_code(KindId id) { return kKinds.at(static_cast<std::size_t>(id)).code; }

}  // namespace vossel::error_set
