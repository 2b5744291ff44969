#pragma once
// `vossel::file::unstage`: takes the staging off a list of paths of the
// repository at a path (see vossel/unstage/unstage_run.hpp for what that
// does to the staged state). It runs in the writing form of the engine call
// frame (vossel/repository/call_frame.hpp: the write token until its stores
// are flushed, a failed flush failing the call) and completes with the
// result record: code 0 on success, else the error kind's code with its
// message and trace.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/error_set/error_record.hpp"

namespace vossel::realize {
class LinkServices;
}

namespace vossel::file {

struct VosselFileUnstageArgs {
  std::vector<std::string> paths;  // absolute, or relative to the working tree
};

// "VosselFileUnstageArgs { paths: [\"a\", \"b\"] }".
std::string unstage_args_text(const VosselFileUnstageArgs& args);

// `link_services` brings a link folder back to the committed pin when a
// changed pin is unstaged; null uses the link synchronisation's own
// (vossel/link/link_folder_sync.hpp) over the repository's store.
asio::awaitable<error_set::VosselCallError> unstage(std::filesystem::path repository_path, VosselFileUnstageArgs args,
                                                    realize::LinkServices* link_services = nullptr);

}  // namespace vossel::file
