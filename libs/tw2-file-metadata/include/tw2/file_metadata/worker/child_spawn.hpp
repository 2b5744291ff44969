#pragma once
// Starting the worker and tool child processes of the extractors, and
// writing to a child's pipe without SIGPIPE ending the program; also the
// 3D converter's start in the media commands.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tw2::file_metadata::worker_detail {

// What becomes of a child's standard stream: a pipe to the parent, or /dev/null.
enum class Stream { Pipe, Null };

struct SpawnedChild {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // the parent's ends of the piped streams; -1 otherwise
};

// Who ends a child that is still running when its starter is gone. `Caller`:
// the kernel kills it (SIGKILL) when the thread that started it ends, and so
// when the program is killed outright; for a run the calling thread waits
// for, whose output nobody else would read. `Own`: it ends by itself, as the
// thumbnail worker does at the end of its input; for a child that outlives
// the thread that started it.
enum class Lifetime { Caller, Own };

// Starts `program` with `args` (after argv[0]); the child gets its three
// streams and no other descriptor, the default SIGPIPE, an empty signal mask
// and `environment` ("NAME=value" entries; null: this process's). With
// `own_group` the child leads a process group of its own, so that killing the
// group (-pid) also ends what it started. Returns once the program runs. The
// error is the errno value of the start (execve's: ENOENT, EACCES,
// ETXTBSY); EINVAL, and nothing started, when the program, an argument or an
// environment entry holds a NUL byte.
std::expected<SpawnedChild, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             Stream in, Stream out, Stream err,
                                             const std::vector<std::string>* environment = nullptr,
                                             bool own_group = false, Lifetime lifetime = Lifetime::Caller);

// write(2) with SIGPIPE blocked on this thread and a pending one consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace tw2::file_metadata::worker_detail
