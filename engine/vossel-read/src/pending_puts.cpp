/*
 * Holds one process-wide table pointer behind a mutex; installing swaps in the new one and returns
 * the previous one, so a caller can restore it.
 */
#include "vossel/read/pending_puts.hpp"

#include <mutex>

namespace vossel::read {

namespace {
std::mutex g_table_lock;  // guards g_table
std::shared_ptr<PendingPutTable> g_table;
}  // namespace

std::shared_ptr<PendingPutTable> install_pending_put_table(std::shared_ptr<PendingPutTable> table) {
  std::lock_guard lk(g_table_lock);
  std::swap(g_table, table);
  return table;
}

std::shared_ptr<PendingPutTable> installed_pending_put_table() {
  std::lock_guard lk(g_table_lock);
  return g_table;
}

}  // namespace vossel::read
