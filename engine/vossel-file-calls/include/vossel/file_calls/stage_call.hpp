#pragma once
// The public staging calls of the engine's client interface:
// `vossel::file::stage` records working-tree changes below a list of paths
// in the repository's staged state (and in its layers), and
// `vossel::file::stage_move` records that one path was moved on disk.
//
// Each call runs inside the caller's execution context (events of the run
// reach the caller through it), in the writing form of the engine call frame
// (vossel/repository/call_frame.hpp: the write token, the command logs, the
// open, the work, the flush, whose failure fails the call, and event 2), and
// completes with the result record. A call never fails in any other way than
// through its record.
//
// Writing calls of one repository run one after the other (the write token);
// calls of different repositories run side by side.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/error_set/error_record.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::file {

using error_set::VosselCallError;

struct VosselFileStageArgs {
  std::vector<std::string> paths;   // as the caller gave them
  std::uint32_t case_change = 0;    // 1 Keep, 2 Rename, any other Error
  std::uint8_t scan = 0;            // non-zero: scan below the paths first
};

struct VosselFileStageMoveArgs {
  std::string from_path;  // the path that moved, as the caller gave it
  std::string to_path;    // where it is now on disk
};

// "VosselFileStageArgs { paths: [\"a\", \"b\"], case_change: 1, scan: 0 }";
// a list of more than 16 paths prints as "[17 items...]".
std::string stage_args_text(const VosselFileStageArgs& args);
// "VosselFileStageMoveArgs { from_path: \"a\", to_path: \"b\" }".
std::string stage_move_args_text(const VosselFileStageMoveArgs& args);

// Stages `args.paths` in the repository at `repository_path`. The record's
// code is 0 on success, else the error kind's code with its message and trace.
asio::awaitable<VosselCallError> stage(std::filesystem::path repository_path, VosselFileStageArgs args);
// The same, logging `args_text` as the arguments: a caller that made the
// paths absolute passes the text of the record as it was given.
asio::awaitable<VosselCallError> stage(std::filesystem::path repository_path, VosselFileStageArgs args,
                                       std::string args_text);

// Stages the move of `args.from_path` to `args.to_path`.
asio::awaitable<VosselCallError> stage_move(std::filesystem::path repository_path, VosselFileStageMoveArgs args);
asio::awaitable<VosselCallError> stage_move(std::filesystem::path repository_path, VosselFileStageMoveArgs args,
                                            std::string args_text);

// The record of a run's outcome: success gives code 0, no message and no
// frames; an error gives `fill_call_error_record` of it.
template <class T>
VosselCallError convert_call_error(const std::expected<T, error_set::StageError>& result) {
  if (result) return error_set::kEmptyErrorRecord;
  return error_set::make_error_record(result.error());
}

// The kind's code and display text, and the frames copied in recorded order.
inline VosselCallError fill_call_error_record(const error_set::StageError& error) {
  return error_set::make_error_record(error);
}

}  // namespace vossel::file
