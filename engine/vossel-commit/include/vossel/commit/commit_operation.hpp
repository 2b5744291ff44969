#pragma once
// The commit operation: a commit request becomes the new latest revision of
// the working copy's branch.
//
// Refusals come first and write nothing: a link or layer commit on a
// provider that holds whole revisions, nothing staged (no staged anchor, or
// one naming the current revision), and a branch another instance advanced
// since this working copy last synchronised. The force switch (the call
// context's `filter_bypass`) lifts the last two. Then the plain commit reads
// the anchors and states, builds the metadata, collects the working-copy
// changes that are marked but not staged, separates them from the staged
// tree, creates the revision and stores it as the branch latest
// (revision_create.hpp), marks the surviving dirty changes again, carries a
// finished merge's dirty tracking over and commits the staged layers.
//
// Failures after the revision is stored (re-marking, the merge carry) are
// logged at error level and never fail the commit: the revision is there.
// In a dry run (`dry_run`) the revision is created and stored and nothing
// else is written.
//
// The caller holds the repository's write token for the whole call.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/commit/pipeline.hpp"
#include "vossel/commit/revision_create.hpp"
#include "vossel/commit/unstaged.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/state/dirty_walk.hpp"

namespace vossel::commit {

inline constexpr const char* kWholeRevisionRefusal = "Unable to {} on a provider that holds whole revisions";
inline constexpr const char* kCommitLinkAlone = "commit a link alone";
inline constexpr const char* kCommitLayer = "commit a layer";

struct CommitRequest {
  std::string message;
  std::optional<std::string> link;       // commit only the linked repository at this path
  CommitMessageTable link_messages;      // by link node path
  std::optional<std::string> layer;      // commit only the layer with this target path
  CommitMessageTable layer_messages;     // by layer target path
  std::vector<std::string> metadata_keys;
  std::vector<std::string> metadata_values;
  std::vector<std::uint32_t> metadata_formats;
  // The call's commit identity; empty when none is configured.
  std::string identity;
};

// What must be marked dirty again on the staged state of `revision` after
// it was stored.
struct DirtyRemark {
  const repository::Repository* repository = nullptr;
  std::shared_ptr<working_copy::FilesystemOperation> operation;  // the commit's
  state::Hash32 revision{};
  std::vector<state::PathValue> paths;
  std::vector<state::CommitDirtyNode> marks;
  std::vector<UnstagedMove> moves;
  std::vector<std::string> carried_paths;  // a merge's carry
};

struct CommitSteps;

// The staged layers of the repository committed one by one after the
// repository's own revision (layer_commit.hpp): the layers as the commit
// loaded them, the commit's metadata block, the per-layer messages.
using LayerLoop = std::function<asio::awaitable<CommitOutcome<void>>(
    repository::SharedRepository, const std::vector<config::Layer>&, const std::vector<std::uint8_t>& metadata,
    std::shared_ptr<const CommitMessageTable>, std::optional<CommitPacing>, const CommitSteps&)>;
// A commit through the link `request.link` (link_commit.hpp).
using LinkCommit = std::function<asio::awaitable<CommitOutcome<state::Hash32>>(
    repository::SharedRepository, const CommitRequest&, std::optional<CommitPacing>, const CommitSteps&)>;
// A commit of the one layer at `request.layer` with the message chosen for it.
using SingleLayerCommit = std::function<asio::awaitable<CommitOutcome<state::Hash32>>(
    repository::SharedRepository, const CommitRequest&, const std::string& message, std::optional<CommitPacing>,
    const CommitSteps&)>;

// Steps of the operation that other parts of the engine provide.
struct CommitSteps {
  CommitTreePipeline pipeline;  // required for every commit that creates a revision
  // Marks `DirtyRemark` again and stores the staged anchor. Unset: the
  // changes stay unmarked until a scan finds them (logged as a failure).
  std::function<asio::awaitable<CommitOutcome<void>>(const DirtyRemark&)> remark_dirty;
  // Unset: a commit with staged layers is refused before it writes anything.
  LayerLoop commit_layers;
  // Unset: `NotSupported`.
  LinkCommit commit_through_links;
  SingleLayerCommit commit_layer;
};

// The operation's body: refusals, pacing, link-message validation and the
// dispatch to the link, layer or plain commit. Gives the new revision id.
asio::awaitable<CommitOutcome<state::Hash32>> commit_links_and_messages(
    repository::SharedRepository repository, const CommitRequest& request,
    std::shared_ptr<working_copy::FilesystemOperation> operation, const CommitSteps& steps);

// The body inside one file-system operation of the working copy ("Failed
// to start filesystem operation", "Failed to finish filesystem operation";
// the body's error wins over a finish error).
asio::awaitable<CommitOutcome<state::Hash32>> run_commit_in_filesystem_operation(
    repository::SharedRepository repository, const CommitRequest& request, const CommitSteps& steps);

// The plain commit of the repository and its staged layers. Gives the new
// revision id, or the current one when only layers were staged.
asio::awaitable<CommitOutcome<state::Hash32>> commit_staged_revision(
    repository::SharedRepository repository, const CommitRequest& request, std::optional<CommitPacing> pacing,
    std::shared_ptr<working_copy::FilesystemOperation> operation, const CommitSteps& steps);

// The staged state's metadata block (empty when it has none; "Failed to
// deserialize metadata" when it cannot be read) with the commit's entries
// appended (metadata.hpp).
asio::awaitable<CommitOutcome<std::vector<std::uint8_t>>> build_commit_metadata(
    const repository::Repository& repository, const branch::BranchId& branch, const state::State& staged,
    const CommitRequest& request);
// The same for a state of another repository (a layer's, a linked one's):
// its metadata is read through `handle`'s stores.
asio::awaitable<CommitOutcome<std::vector<std::uint8_t>>> build_commit_metadata(
    const branch::RepositoryHandle& handle, const branch::BranchId& branch, const state::State& staged,
    const CommitRequest& request);

// Event 231: the engine's statistics counters less `pacing`'s baseline.
// Nothing without pacing.
void emit_call_statistics_event(const std::optional<CommitPacing>& pacing);

// The commit of a merge that left no conflicts: the merge's message and
// per-link messages, no link, layer or extra metadata.
asio::awaitable<CommitOutcome<state::Hash32>> auto_commit_merge(repository::SharedRepository repository,
                                                               std::string message,
                                                               CommitMessageTable link_messages,
                                                               std::string identity, const CommitSteps& steps);

// The re-marking of the dirty-path code: the paths, marks and returned moves
// are marked again on a staged state built on the new current revision,
// read against the working copy, and the staged anchor moves to it. Layers
// that receive paths are refused (layer states are not opened here yet).
asio::awaitable<CommitOutcome<void>> remark_dirty_changes(const DirtyRemark& remark);

// The commit tree pipeline (pipeline.hpp) over the commit's inputs: the
// repository's filter, the working copy's operation, the pacing's interval
// as its progress period, and the given deletion and link-node steps.
CommitTreePipeline commit_tree_pipeline(DeletionStep deletions, LinkNodeCommitter link_nodes = {});

// The steps with the re-marking above, the given tree pipeline, the link
// commit and both layer routes.
CommitSteps default_commit_steps(CommitTreePipeline pipeline);

// "Unable to commit a link alone on a provider that holds whole revisions".
std::string whole_revision_refusal(std::string_view action);

}  // namespace vossel::commit
