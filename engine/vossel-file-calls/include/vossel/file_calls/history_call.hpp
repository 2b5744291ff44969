#pragma once
// `vossel::file::history`: the versions of one file, newest first, as events
// of kind 83 (file_ops::FileHistoryEntryEvent), each followed by the metadata
// entries of its revision and file version; see file_ops/file_history.hpp
// for where the history starts and the errors. Takes no write token and
// writes nothing.
//
// The record: code 0 on success; else the code and text of the error
// ("file not found: {path}", "revision not found: {specifier}", "branch not
// found: {name}", an internal error's own message).

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "vossel/error_set/error_record.hpp"
#include "vossel/file_ops/file_history.hpp"

namespace vossel::file {

using file_ops::FileHistoryServices;
using file_ops::VosselFileHistoryArgs;

// "VosselFileHistoryArgs { path: \"a\", revision: \"\", branch: \"\", length: 0, depth: 0 }".
std::string history_args_text(const VosselFileHistoryArgs& args);

// `args_text` is the argument log line's record: the caller's own record as
// it gave it, when the call comes through the public interface;
// history_args_text when absent.
asio::awaitable<error_set::VosselCallError> history(std::filesystem::path repository_path, VosselFileHistoryArgs args,
                                                    FileHistoryServices services = {},
                                                    std::optional<std::string> args_text = std::nullopt);

}  // namespace vossel::file
