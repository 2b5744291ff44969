#pragma once
// The crash-report server: a second instance of the program, started with
// "--crash-reporter-server" and the connection on descriptor 3. For each dump
// path its parent sends ("<path>\n") it builds a report (the dump, the log
// attachments, the crash user), posts it to the ingestion service, removes
// the dump and answers "ok\n". It ends when its parent closes the connection.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/crash/dsn.hpp"
#include "tw2/crash/log_attachments.hpp"

namespace tw2::crash {

inline constexpr int kServerDescriptor = 3;

struct ServerChild {
  int pid = -1;
  int socket = -1;  // the application's end
};

// Starts `executable --crash-reporter-server` with the standard streams and
// its socket on `kServerDescriptor` only, no blocked signal and SIGPIPE at its
// default. Errors name what failed; a child that cannot run the executable is
// one.
std::expected<ServerChild, std::string> start_crash_reporter_server(const std::filesystem::path& executable);

struct ServerConfig {
  Dsn dsn;
  std::filesystem::path log_dir;     // the data folder's "logs"
  std::filesystem::path crash_user;  // the data folder's "crash-user"
};

// One report for a received dump: an event of level "fatal" (release,
// environment, user, the dump's signal and demangled frames) with the dump as
// a minidump attachment named after its file and the log attachments. Posts it
// and waits at most 5 s. The error says why it did not arrive.
std::expected<void, std::string> report_minidump(const ServerConfig& config, const std::filesystem::path& dump);

// The server's loop on `descriptor`; returns the process's exit code.
int run_crash_reporter_server(const ServerConfig& config, int descriptor = kServerDescriptor);

}  // namespace tw2::crash
