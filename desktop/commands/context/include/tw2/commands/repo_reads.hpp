#pragma once
// Two reads other command groups run: the ancestors behind both parents of a
// Vossel merge, and a `git config` read that never queues behind the
// repository's other git commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/git/command.hpp"
#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::commands {

// One revision of a history walk: its id and the back end's record.
struct AncestorRecord {
  std::string revision_id;
  nlohmann::json record;
};

// The engine's history walk from a revision (the Vossel back end provides it).
class AncestorSource {
 public:
  virtual ~AncestorSource() = default;
  virtual std::expected<std::vector<AncestorRecord>, ::tw2::vcs::VcsError> ancestors_from(
      const std::string& repository_folder, const std::string& identity, const std::string& revision,
      std::optional<std::uint32_t> limit) = 0;
};

inline constexpr std::uint32_t kMergeAncestorLimit = 500;

// Both parents' histories (at most 500 each), the first before the second;
// the first failure is returned and the second walk is then not started.
std::expected<std::pair<std::vector<AncestorRecord>, std::vector<AncestorRecord>>, ::tw2::vcs::VcsError>
load_merge_parent_ancestors(AncestorSource& source, const std::string& repository_folder, const std::string& identity,
                            const std::string& first_parent, const std::string& second_parent);

// `git config <arguments>` in `dir`, without the repository's command lock;
// exit status 1 (a key that is not set) is a normal, empty result. The
// output as printed, or the classified failure.
std::expected<std::string, ::tw2::vcs::VcsError> run_git_config_read(const git::GitRunnerHandles& runner,
                                                              const std::filesystem::path& dir,
                                                              const std::vector<std::string>& arguments,
                                                              const ::tw2::vcs::CancellationToken& cancel);

}  // namespace tw2::commands
