#pragma once
// Hands the table of puts in flight to fragment reads, so a read racing a
// local write of the same fragment waits for it instead of fetching from the
// peer. Installed once per process by the first payload put.

namespace vossel::write {

// Installs the write side's table as the reads' pending-put table; later calls
// do nothing. Thread-safe.
void install_pending_put_bridge();

}  // namespace vossel::write
