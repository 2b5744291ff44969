#pragma once
// Staging a repository and its layers: the body of `vossel::file::stage`.
// One run loads the staged state (the current state when nothing is staged
// yet), resolves the layers, stages the requested paths inside one
// file-system operation of the working copy, drops what the run left with no
// commit behind it, and writes what changed: the staged state and the staged
// anchor, then each layer's staged state. Events: 103 (requested paths), 104
// (progress), 105 (tally after the run), 106 (a staged state stored).
//
// In a dry run states are still stored, but the staged anchor is neither
// stored nor removed and layer records do not change.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/file_calls/stage_options.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/state.hpp"

namespace vossel::file {

inline constexpr const char* kFileStageLogTarget = "vossel_revision::file::stage";

// The identity of the repository's staged state after the run: the stored
// staged state, the current state's identity when the run left nothing
// staged, or the unchanged staged state when nothing was written.
asio::awaitable<stage::StageResult<state::Hash32>> stage_layer_changes(repository::SharedRepository repository,
                                                                      repository::SharedWriteToken token,
                                                                      std::vector<std::string> paths,
                                                                      StageOptions options);

}  // namespace vossel::file
