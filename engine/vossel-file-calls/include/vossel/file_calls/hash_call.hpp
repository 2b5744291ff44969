#pragma once
// `vossel::file::hash`: the content address the store would give each of a
// list of files, sent as one event of kind 82 (file_ops::FileHashEvent) per
// file in the order given. Takes no write token and stores nothing.
//
// The record: code 0 on success; 3 with "invalid arguments: path is not a
// file" for a directory or other non-file, and with "invalid arguments: path
// does not exist or is not accessible: {io}" for an outside path that cannot
// be queried; -1 with "{context}: {error}" for the rest. The first failing
// path ends the call; events already sent stay sent.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/error_set/error_record.hpp"

namespace vossel::file {

struct VosselFileHashArgs {
  std::vector<std::string> paths;  // absolute, or relative to the process's folder
};

// "VosselFileHashArgs { paths: [\"a\", \"b\"] }".
std::string hash_args_text(const VosselFileHashArgs& args);

asio::awaitable<error_set::VosselCallError> hash(std::filesystem::path repository_path, VosselFileHashArgs args);

}  // namespace vossel::file
