#pragma once
// The public reset call of the engine's client interface:
// `vossel::file::reset` brings paths of the working copy back to a revision
// (vossel/reset/reset_run.hpp), optionally purging untracked and
// filter-excluded entries below them.
//
// The call runs in the writing form of the engine call frame
// (vossel/repository/call_frame.hpp: a flush that fails fails the call) and
// completes with the result record; it never fails in any other way.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/reset/reset_run.hpp"

namespace vossel::file {

using reset::VosselFileResetArgs;

// "VosselFileResetArgs { paths: [\"a\"], revision: Some(\"x\"), purge: false }".
std::string reset_args_text(const VosselFileResetArgs& args);

// `link_services` brings the folder of a staged link the reset unstages back
// to its committed pin; null uses the link synchronisation's own
// (vossel/link/link_folder_sync.hpp) over the repository's store.
// `storage`, when set, gives the opened repository the server's storage: a
// copy synced from the server holds none of the content of the older
// revisions it brought in.
asio::awaitable<error_set::VosselCallError> reset(std::filesystem::path repository_path, VosselFileResetArgs args,
                                                  realize::LinkServices* link_services = nullptr,
                                                  repository::RemoteStorageConnector storage = {});

// As `reset`, with progress reported every `progress_period`.
asio::awaitable<error_set::VosselCallError> reset_with_period(std::filesystem::path repository_path,
                                                              VosselFileResetArgs args,
                                                              std::chrono::steady_clock::duration progress_period,
                                                              realize::LinkServices* link_services = nullptr,
                                                              repository::RemoteStorageConnector storage = {});

}  // namespace vossel::file
