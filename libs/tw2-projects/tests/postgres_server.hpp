#pragma once
// A real PostgreSQL server for the tests: initialised in a private folder,
// listening only on a Unix socket there, started once per test binary and
// stopped at exit. Run as root (as CI does), the server runs as the
// "postgres" account, which its own tools insist on.

#include <string>

namespace tw2::projects::test {

// The libpq connection string of the shared server, working in `schema`
// (created empty on every call, dropping one of the same name). Fails the
// calling test when the server cannot be started.
std::string postgres_schema_connection(const std::string& schema);

// Runs `sql` (statements without parameters) on the shared server in `schema`.
void postgres_exec(const std::string& schema, const std::string& sql);

}  // namespace tw2::projects::test
