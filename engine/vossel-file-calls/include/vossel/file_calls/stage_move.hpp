#pragma once
// Staging a move: the body of `vossel::file::stage_move`. The move has
// already happened on disk: `to_path` must exist in the working tree, and
// `from_path` names the node of the staged tree that moved. The node is
// relocated under its new parent (staged from the working tree first when
// needed) with its new name and marked as a staged move (a node staged as
// added stays added); a node that held the target path is staged as deleted
// with its subtree; the folder the node left is staged as modified; the
// staged state and staged anchor are stored (the anchor not in a dry run).
// Staged work built on an older revision is first carried onto the current
// one, as a stage call does; that carry stands even when the move then fails.
// Events: 103 (count 1), 105 (tally), 106 (stored state).

#include <asio/awaitable.hpp>
#include <string>

#include "vossel/repository/open_repository.hpp"
#include "vossel/stage/stage_delete.hpp"

namespace vossel::file {

// Errors of kind `Internal` with exactly these messages: "Cannot move a path
// to itself", "Cannot move a path into itself", "Cannot move a path onto the
// repository root", "Path {p} does not exist in repository " (trailing
// blank), "Ignored path {to}", "Cannot move a directory to a file", "Cannot
// move a file to a directory"; path errors of either argument carry
// "Invalid path {path}"; a failed lookup of either path in the staged tree
// (a path across a link among them) carries "looking up the move source
// {from}" or "looking up the move target {to}", repository-relative.
asio::awaitable<stage::StageResult<void>> stage_move_in_repository(repository::SharedRepository repository,
                                                                   std::string from_path, std::string to_path);

}  // namespace vossel::file
