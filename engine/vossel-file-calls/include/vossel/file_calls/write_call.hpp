#pragma once
// `vossel::file::write`: writes the content of one stored file (by content
// address, or by repository path in a revision) to a destination; see
// file_ops/file_write.hpp for the rules and errors. Sends event 84
// (file_ops::FileWrittenEvent) once done.
//
// Two forms: `write` holds the repository's write token for the whole call
// and may write into the working tree; `write_read_only` takes no token and
// refuses any destination in the working tree with "Operation requires write
// access".

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "vossel/error_set/error_record.hpp"
#include "vossel/file_ops/file_write.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::file {

using file_ops::VosselFileWriteArgs;

// The argument log line's form of the engine record: "VosselFileWriteArgs {
// address: \"\", path: \"a\", revision: \"\", output: \"o\" }" (a field not set
// prints as empty text).
std::string write_args_text(const VosselFileWriteArgs& args);

// `args_text` is the argument log line's record: the caller's own record as
// it gave it, when the call comes through the public interface; the engine
// record's form (write_args_text) when absent. `storage`, when set, gives
// the opened repository the server's storage: a copy synced from the server
// holds none of the content of the older revisions it brought in.
asio::awaitable<error_set::VosselCallError> write(std::filesystem::path repository_path, VosselFileWriteArgs args,
                                                  std::optional<std::string> args_text = std::nullopt,
                                                  repository::RemoteStorageConnector storage = {});
asio::awaitable<error_set::VosselCallError> write_read_only(std::filesystem::path repository_path,
                                                            VosselFileWriteArgs args,
                                                            std::optional<std::string> args_text = std::nullopt,
                                                            repository::RemoteStorageConnector storage = {});

}  // namespace vossel::file
