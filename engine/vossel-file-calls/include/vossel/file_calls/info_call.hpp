#pragma once
// `vossel::file::info`: describes working-copy paths as events of kind 80
// (file_ops::FileInfoEvent), each followed for a path with a node by its file
// version's metadata entries; see file_ops/file_info.hpp for what each path
// reports and the errors. Takes no write token and writes nothing.
//
// The record: code 0 on success; else the code and text of the first error.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "vossel/error_set/error_record.hpp"
#include "vossel/file_ops/file_info.hpp"

namespace vossel::file {

using file_ops::VosselFileInfoArgs;

// "VosselFileInfoArgs { paths: [\"a\"], revision: \"\", local: true, filtered: false }".
std::string info_args_text(const VosselFileInfoArgs& args);

// `connect` reaches the repository's remote for a named revision (empty:
// the repository has none).
asio::awaitable<error_set::VosselCallError> info(std::filesystem::path repository_path, VosselFileInfoArgs args,
                                                 branch::RepositoryHandle::RemoteConnector connect = {});

}  // namespace vossel::file
