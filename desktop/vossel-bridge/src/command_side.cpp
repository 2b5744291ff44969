#include "command_side.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "run_sync.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/repository_filter.hpp"

namespace tw2::vossel_bridge {

BridgeCommandSide::BridgeCommandSide(std::shared_ptr<BridgeProjects> projects,
                                     std::shared_ptr<operations::VosselOperations> operations)
    : projects_(std::move(projects)), operations_(std::move(operations)) {}

BridgeCommandSide::Result<BridgeCommandSide::CappedRead> BridgeCommandSide::read_file_at_revision(
    const Handle& handle, const std::string& revision, const std::string& path, std::uint64_t limit,
    std::size_t head) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<CappedRead>();
  auto work = project->exclusive();
  // A large file is read by range: no more than its head comes into memory.
  auto read = run_to_end(project->provider().provider_read_file_capped_at_revision(revision, path, limit, head));
  if (!read) return std::unexpected(std::move(read.error()));
  CappedRead out;
  out.size = read->size;
  if (read->whole) {
    out.whole = std::move(read->bytes);
  } else {
    out.head = std::move(read->bytes);
  }
  return out;
}

namespace {

// The history walk records a revision's branch by its key; this page's
// readers compare branch names. The loaded branch list names most keys, the
// local listing the rest; a key neither names (a branch gone from here) is
// no branch to compare with.
void name_row_branches(BridgeProjectService& project, std::vector<git::TimelineCommit>& rows) {
  std::map<std::string, std::string> names;
  for (const auto& branch : project.service().state().branches.read().value_or(std::vector<git::BranchInfo>{}))
    if (branch.id) names.emplace(*branch.id, branch.name);
  bool listed = false;
  for (auto& row : rows) {
    if (!row.commit.branch) continue;
    auto found = names.find(*row.commit.branch);
    if (found == names.end() && !listed) {
      listed = true;
      auto work = project.exclusive();
      if (auto local = run_to_end(project.provider().provider_branch_list()))
        for (const auto& entry : *local) names.emplace(entry.id, entry.name);
      found = names.find(*row.commit.branch);
    }
    if (found == names.end())
      row.commit.branch.reset();
    else
      row.commit.branch = found->second;
  }
}

}  // namespace

BridgeCommandSide::Result<std::vector<git::TimelineCommit>> BridgeCommandSide::history_page(const Handle& handle,
                                                                                            std::uint32_t offset,
                                                                                            std::uint32_t limit) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<git::TimelineCommit>>();
  // The first page of a loaded history is a copy of its slot: it must not
  // wait for an operation's engine work.
  std::optional<BridgeProjectService::ExclusiveWork> work;
  if (offset != 0 || !project->service().state().history.is_loaded()) work.emplace(project->exclusive());
  auto page = run_to_end(vossel_service::timeline_commits_page(project->service(), project->loads(), offset, limit));
  if (page) name_row_branches(*project, *page);
  return page;
}

std::optional<std::string> BridgeCommandSide::current_branch(const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return std::nullopt;
  // The history shown is the viewed branch's: none of it can be checked out
  // as the working copy's own.
  if (project->service().state().current_branch_name()) return std::nullopt;
  auto work = project->exclusive();
  auto status = run_to_end(project->provider().provider_status(false, vossel::LogScope{}));
  if (!status || status->branch_name.empty()) return std::nullopt;
  return std::move(status->branch_name);
}

namespace {

namespace vf = ::vossel::filter;
namespace vp = ::vossel::path;

// The working copy's rules as the engine composes them when it opens the
// repository; none when they cannot be read (the engine's status fails then).
std::optional<vf::RepositoryFilter> working_copy_rules(const std::filesystem::path& root) {
  const auto state = vossel::repository_state_folder(root);
  auto rules = vf::compose_repository_filter(vf::read_working_copy_ignore_text(root),
                                             state ? *state / "view" : std::filesystem::path(),
                                             state ? *state / "ignore" : std::filesystem::path());
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

// The regular files below `folder` that `rules` let through, as the engine's
// status would list them. An ignored folder is not entered: a new folder may
// hold a node_modules of a hundred thousand files. Links are not followed.
void add_files_below(const std::filesystem::path& root, const vf::RepositoryFilter* rules, const vp::VosselPath& folder,
                     const vf::FilterPosition& at, std::set<std::string>& seen,
                     std::vector<BridgeCommandSide::ChangedFile>& out) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root / std::string(vp::path_ref_as_str(folder)), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    const vp::VosselPath path =
        vp::new_shared_path_pair(vp::vossel_path_join_child(folder, it->path().filename().string()));
    vf::FilterStep step{at, vf::kFilterAdmitted};
    if (rules) step = vf::filter_admits_path(*rules, at, path, is_dir, vf::kFilterIgnoreSet | vf::kFilterViewSet, true);
    if (step.decision != vf::kFilterAdmitted) continue;
    if (is_dir) {
      add_files_below(root, rules, path, step.position, seen, out);
      continue;
    }
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::string text(vp::path_ref_as_str(path));
    if (!seen.insert(text).second) continue;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(it->path(), size_error);
    out.push_back({std::move(text), size_error ? 0 : static_cast<std::uint64_t>(size), true});
  }
}

}  // namespace

BridgeCommandSide::Result<std::vector<BridgeCommandSide::ChangedFile>> BridgeCommandSide::changed_files(
    const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<ChangedFile>>();
  // The changes as the state last loaded them, taken under the slot's read
  // lock only: a long engine operation of the project must not hold this
  // query up, and nothing is loaded here (none loaded yet: no files).
  using Status = git_service::NodeStatus;
  std::vector<ChangedFile> out;
  std::vector<std::string> whole_folders;
  project->service().state().changes.with_value([&](const git_service::ChangesState& changes) {
    for (const auto& node : changes.tree.nodes) {
      if (node.path.empty()) continue;
      // A folder without entries below it is one the engine reported whole,
      // new or deleted: what is on disk there stands for it.
      if (node.kind == git::TreeNodeKind::Directory && node.children.empty()) whole_folders.push_back(node.path);
      if (node.kind != git::TreeNodeKind::File) continue;
      if (node.status == Status::Unchanged || node.status == Status::Ignored || node.status == Status::Deleted) continue;
      out.push_back({node.path, node.size.value_or(0), node.status == Status::Added || node.status == Status::Untracked});
    }
  });
  const auto root = project->repository_root();
  std::set<std::string> seen;
  for (const auto& f : out) seen.insert(f.path);
  if (whole_folders.empty()) return out;
  // The engine left out what its rules ignore below such a folder; so does
  // the walk, or ignored files would be offered to the ignore preflight.
  const std::optional<vf::RepositoryFilter> rules = working_copy_rules(root);
  for (const auto& folder : whole_folders) {
    const vp::VosselPath path = vp::vossel_path_value_from_str(folder);
    const vf::FilterPosition at = rules ? vf::filter_match_path(*rules, path) : vf::FilterPosition{};
    add_files_below(root, rules ? &*rules : nullptr, path, at, seen, out);
  }
  return out;
}

}  // namespace tw2::vossel_bridge
