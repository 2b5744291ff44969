/*
 * Starts one PostgreSQL server per test process and hands out connection strings for freshly
 * emptied schemas on it. The first request finds the server tools, prepares a private folder under
 * /tmp, runs initdb and pg_ctl there and registers the shutdown. Later requests reuse that server.
 * A failed step leaves a message that becomes a test failure when a schema is asked for.
 */
#include "postgres_server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <pqxx/pqxx>

#include "test_exit.hpp"

namespace tw2::projects::test {

namespace {
namespace fs = std::filesystem;

// The error code overload turns a missing directory into an empty loop. The result is then an
// empty path, which the caller takes as "not installed".
fs::path postgres_bin() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
    if (fs::exists(entry.path() / "bin" / "initdb")) return entry.path() / "bin";
  return {};
}

// Runs a server tool, as "postgres" when this process is root, its output
// into `log`.
int run_tool(const std::vector<std::string>& args, const fs::path& log) {
  // Looked up before the fork. A null account leaves the child with the identity of this process.
  const passwd* account = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: after setuid the process no longer has the right to change
    // it.
    if (account && (::setgid(account->pw_gid) != 0 || ::setuid(account->pw_uid) != 0)) ::_exit(126);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which live until execv replaces the process.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a tool ended by a signal. A tool that could not be
  // executed shows up as 127.
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharedServer {
 public:
  SharedServer() {
    bin_ = postgres_bin();
    if (bin_.empty()) {
      error_ = "no PostgreSQL server under /usr/lib/postgresql (scripts/bootstrap installs it)";
      return;
    }
    char tmpl[] = "/tmp/tw2-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "cannot make the server's folder";
      return;
    }
    dir_ = tmpl;
    // mkdtemp makes the folder accessible to its owner alone, so it must belong to the account the
    // tools run as.
    if (const passwd* account = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr)
      if (::chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) error_ = "cannot hand the folder to postgres";
    const std::string data = (dir_ / "data").string();
    // Each later step runs only while error_ is empty, which keeps the message of the first
    // failure.
    if (error_.empty() && run_tool({(bin_ / "initdb").string(), "-D", data, "-U", "postgres", "-A", "trust",
                                    "-E", "UTF8", "--locale=C", "--no-sync"}, log()) != 0)
      error_ = "initdb failed (see " + log().string() + ")";
    if (error_.empty() &&
        run_tool({(bin_ / "pg_ctl").string(), "-D", data, "-l", (dir_ / "server.log").string(), "-w", "-o",
                  "-k " + dir_.string() + " -c listen_addresses= -c fsync=off", "start"}, log()) != 0)
      error_ = "the server did not start (see " + (dir_ / "server.log").string() + ")";
    started_ = error_.empty();
  }
  ~SharedServer() {
    // An immediate stop skips the final checkpoint, which does not matter because the data is
    // deleted next. -w waits for the server to end before its folder disappears.
    if (started_) run_tool({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"}, log());
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& error() const { return error_; }
  fs::path log() const { return dir_ / "tools.log"; }
  std::string connection(const std::string& schema) const {
    std::string c = "host=" + dir_.string() + " dbname=postgres user=postgres";
    if (!schema.empty()) c += " options='-csearch_path=" + schema + "'";
    return c;
  }

 private:
  fs::path bin_, dir_;
  std::string error_;
  bool started_ = false;
};

SharedServer& shared_server() {
  // The static initialiser runs once, even when several threads ask at the same time. The object
  // is deleted by the exit hook.
  static SharedServer* server = [] {
    auto* made = new SharedServer;
    vossel::testing::at_test_exit([made] { delete made; });
    return made;
  }();
  return *server;
}
}  // namespace

std::string postgres_schema_connection(const std::string& schema) {
  auto& server = shared_server();
  if (!server.error().empty()) {
    ADD_FAILURE() << "PostgreSQL: " << server.error();
    return {};
  }
  pqxx::connection conn(server.connection(""));
  // Without a surrounding transaction each statement takes effect at once, so the schema exists
  // before the connection string is returned.
  pqxx::nontransaction tx(conn);
  tx.exec("DROP SCHEMA IF EXISTS " + tx.quote_name(schema) + " CASCADE");
  tx.exec("CREATE SCHEMA " + tx.quote_name(schema));
  return server.connection(schema);
}

void postgres_exec(const std::string& schema, const std::string& sql) {
  pqxx::connection conn(shared_server().connection(schema));
  pqxx::nontransaction tx(conn);
  tx.exec(sql);
}

}  // namespace tw2::projects::test
