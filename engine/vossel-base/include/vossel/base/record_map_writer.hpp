#pragma once
// The atomic record-file writer and its reader. Writing puts the header and
// the entries' chunks into a temporary file beside the target with vectored
// writes, flushes it, renames it over the target and flushes the folder, so a
// crash leaves either the old file or the complete new one, never a mix.
// Both run as one job on the syscall pool when awaited.
//
// (The I/O driver's atomic write is not used: it sits in the library above
// this one and would copy the chunks instead of writing them in place.)

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// A standard header comes before asio's: asio decides how it allocates from
// libstdc++'s configuration, and every translation unit must decide alike.
#include <cstdio>
#include <expected>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "vossel/base/record_map.hpp"
#include "vossel/base/syscall_pool.hpp"

namespace vossel::base {

struct RecordFileOpenOptions {
  mode_t mode = 0644;      // permission bits of a new file, before the umask
  bool exclusive = false;  // fail with EEXIST if the temporary file exists (else it is truncated)
};

struct RecordFileWrite {
  RecordFileOpenOptions options;
  std::filesystem::path final_path;
  // Empty: final_path followed by ".tmp". Must be in final_path's folder
  // (same parent path as written), else the write fails with
  // TempNotBesideTarget: rename is atomic only within one file system. Must
  // not be final_path itself (TempIsTarget): the target would be truncated
  // and, on a failure, removed. A NUL byte in either path fails with
  // PathHasNul before anything is opened.
  std::filesystem::path temp_path;
  RecordFileHeader header{};
  bool sync_file = true;       // flush the file before the rename
  bool sync_directory = true;  // flush the folder after it (best effort)
};

// The system calls of the writer, replaceable to inject faults in tests.
struct RecordFileSyscalls {
  ssize_t (*pwritev)(int, const iovec*, int, off_t) = ::pwritev;
  int (*fsync)(int) = ::fsync;
  int (*rename)(const char*, const char*) = ::rename;
  int (*close)(int) = ::close;
};

// Writes `header` and `entries` (in key order, as they are) to the temporary
// file, continuing short writes at the next byte, then flushes, renames and
// flushes the folder as `job` asks. A failed open leaves nothing behind; a
// failed write, flush, close or rename removes the temporary file and leaves the
// target untouched; a failed folder flush is ignored. Blocking.
std::expected<void, RecordMapError> write_record_file(const RecordFileWrite& job, const RecordEntries& entries,
                                                      const RecordFileSyscalls& calls = {});

// write_record_file as one job on the process's syscall pool. The wait cannot
// be cancelled: the job reads the chunks in place, so the caller keeps
// `entries` alive and unchanged until this returns.
asio::awaitable<std::expected<void, RecordMapError>> write_file(RecordFileWrite job, const RecordEntries& entries);

// Reads a record file with vectored reads straight into the entries' chunks
// and checks it as decode_record_file does; a NUL byte in `path` fails with
// PathHasNul. Blocking.
std::expected<RecordFile, RecordMapError> read_record_file(const std::filesystem::path& path);

// read_record_file as one job on the process's syscall pool.
asio::awaitable<std::expected<RecordFile, RecordMapError>> read_file(std::filesystem::path path);

}  // namespace vossel::base
