#pragma once
// The I/O driver: the engine's only road to the file system. Every operation
// is awaited by the caller and runs its blocking system calls as one syscall
// task on the syscall pool, so no runtime thread ever blocks in a system call.
// Arguments are copied (paths) or moved (buffers) into the operation when it
// is called; the caller's objects are not used afterwards. A caller that stops
// waiting (a cancellation signal on its coroutine) gets a Cancelled error,
// while the system calls still run and whatever they opened is closed.
//
// Whole-file operations are limited to 8,388,608 bytes; larger content goes
// through positional reads and writes on an IoFile.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "vossel/io/buffers.hpp"
#include "vossel/io/directory_stream.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/io/open_options.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io {

// Opens `path`; an interrupted open is retried.
asio::awaitable<IoResult<IoFile>> io_driver_open(IoDriver driver, std::filesystem::path path,
                                                 FileOpenOptions options);

// io_driver_open, then IoFile::set_len_reserved(length), in one job; a failed
// sizing closes the file again.
asio::awaitable<IoResult<IoFile>> io_driver_open_reserved(IoDriver driver, std::filesystem::path path,
                                                          FileOpenOptions options, std::uint64_t length);

struct OpenedWithHead {
  IoFile file;
  FileMetadata metadata;
  SharedBytes head;  // the first min(size, limit) bytes
};
// Opens, queries the open file's status and reads its beginning; the file
// stays open. A file shorter than its status promised fails ("file shrank while reading").
asio::awaitable<IoResult<OpenedWithHead>> io_driver_open_and_read_head(IoDriver driver, std::filesystem::path path,
                                                                       FileOpenOptions options,
                                                                       std::uint64_t limit);

// The three writes below run on the sync pool (io_file.hpp) when `sync` is
// set, on the I/O pool otherwise.

// Writes `buffers` from offset 0, in place or atomically through a temporary
// file (see WritePlacement; the default is atomic with path + ".tmp").
asio::awaitable<IoResult<void>> io_driver_write_buffers(IoDriver driver, std::filesystem::path path,
                                                        FileOpenOptions options, WriteBuffers buffers, bool sync,
                                                        WritePlacement placement = {});

// A whole regular file of at most 8,388,608 bytes.
asio::awaitable<IoResult<SharedBytes>> io_driver_read_whole_file(IoDriver driver, std::filesystem::path path);

// io_driver_read_whole_file of each path, in order, as one syscall task: for
// a few small files the trip to the pool costs more than the reads. One
// result per path; a caller that stops waiting gets Cancelled for each.
asio::awaitable<std::vector<IoResult<SharedBytes>>> io_driver_read_whole_files(IoDriver driver,
                                                                               std::vector<std::filesystem::path> paths);

// Replaces the file's content atomically with `data` (at most 8,388,608
// bytes; longer data fails before any I/O), keeping a replaced file's
// permission bits. Returns the written file's metadata.
asio::awaitable<IoResult<FileMetadata>> io_driver_write_whole_file(IoDriver driver, std::filesystem::path path,
                                                                   SharedBytes data, bool sync);

// PsyncBackend::replace_file as one syscall task; `data` at most 8,388,608 bytes.
asio::awaitable<IoResult<FileMetadata>> io_driver_replace_file(IoDriver driver, std::filesystem::path path,
                                                               std::filesystem::path temp, SharedBytes data,
                                                               std::optional<bool> executable, bool sync);

asio::awaitable<IoResult<FileMetadata>> io_driver_metadata(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<FileStatus>> io_driver_file_stat(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<FileStatus>> io_driver_symlink_stat(IoDriver driver, std::filesystem::path path);
// 1 means names at `path` can be used unchanged; this backend answers 2
// (callers check names for case differences themselves). No system call.
asio::awaitable<std::uint8_t> io_driver_case_sensitivity(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<PathIdentity>> io_driver_path_identity(IoDriver driver, std::filesystem::path source,
                                                                std::filesystem::path destination);
asio::awaitable<IoResult<void>> io_driver_rename(IoDriver driver, std::filesystem::path from,
                                                 std::filesystem::path to);
asio::awaitable<IoResult<void>> io_driver_remove_file(IoDriver driver, std::filesystem::path path);
// Opens the directory and reads the first batch of entries.
asio::awaitable<IoResult<DirectoryStream>> io_driver_read_dir(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<void>> io_driver_create_dir_all(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<void>> io_driver_set_permissions(IoDriver driver, std::filesystem::path path,
                                                          std::uint16_t mode);
asio::awaitable<IoResult<void>> io_driver_make_dir_writable(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<void>> io_driver_remove_dir(IoDriver driver, std::filesystem::path path);
// Makes the directory's entries (names made, renamed or removed) durable.
asio::awaitable<IoResult<void>> io_driver_sync_directory(IoDriver driver, std::filesystem::path path);
// Makes everything written to the file system holding `path` durable.
asio::awaitable<IoResult<void>> io_driver_sync_file_system(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<std::uint64_t>> io_driver_copy(IoDriver driver, std::filesystem::path from,
                                                        std::filesystem::path to);
asio::awaitable<IoResult<void>> io_driver_remove_tree(IoDriver driver, std::filesystem::path path);
asio::awaitable<IoResult<void>> io_driver_clear_tree(IoDriver driver, std::filesystem::path path,
                                                     std::string keep);

}  // namespace vossel::io
