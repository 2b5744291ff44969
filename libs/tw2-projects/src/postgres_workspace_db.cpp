/*
 * Runs read-only SQL against PostgreSQL over a fixed number of pooled connections and hands the
 * rows back as text. open_postgres_workspace_db fills the pool up front; each query then borrows
 * one slot, runs in its own read transaction and gives the slot back, waiting when none is free. A
 * slot may hold a null pointer after a lost connection, and the next query to draw it reconnects.
 * Exceptions from connecting or querying come back as error values.
 */
#include <condition_variable>
#include <mutex>

#include <pqxx/pqxx>

#include "tw2/projects/workspace/workspace_queries.hpp"

namespace tw2::projects {

namespace {
// libpqxx throws; every failure becomes the error value here.
class PostgresWorkspaceDb final : public WorkspaceDb {
 public:
  PostgresWorkspaceDb(std::string connection, std::vector<std::unique_ptr<pqxx::connection>> pool)
      : connection_(std::move(connection)), free_(std::move(pool)) {}

  WorkspaceResult<std::vector<WorkspaceRow>> query(const std::string& sql,
                                                   const std::vector<std::string>& params) override {
    // Taken before the try block, so both success and failure reach the one release at the end; a
    // slot not given back would shrink the pool and could leave acquire waiting forever.
    auto conn = acquire();
    WorkspaceResult<std::vector<WorkspaceRow>> out = std::unexpected(WorkspaceDbError{});
    try {
      if (!conn || !conn->is_open()) conn = connect(connection_);
      pqxx::read_transaction tx(*conn);
      const pqxx::result result = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
      tx.commit();
      std::vector<WorkspaceRow> rows;
      rows.reserve(result.size());
      std::vector<std::string> names;
      for (pqxx::row::size_type c = 0; c < result.columns(); ++c) names.emplace_back(result.column_name(c));
      for (const auto& r : result) {
        WorkspaceRow row;
        row.names = names;
        for (const auto& field : r)
          row.values.push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
        rows.push_back(std::move(row));
      }
      // Replaces the initial error only once the whole result is converted, so a failure midway
      // never yields partial rows.
      out = std::move(rows);
    } catch (const pqxx::broken_connection& e) {
      conn.reset();  // the next statement opens a fresh one
      out = std::unexpected(WorkspaceDbError{std::string("Io Error: ") + e.what()});
    } catch (const std::exception& e) {
      out = std::unexpected(WorkspaceDbError{std::string("Query Error: ") + e.what()});
    }
    release(std::move(conn));
    return out;
  }

  static std::unique_ptr<pqxx::connection> connect(const std::string& connection) {
    auto conn = std::make_unique<pqxx::connection>(connection);
    // Fixed texts: the row readers take values in the server's text form,
    // so the session pins what shapes it (UTC ISO timestamps, UTF-8 text)
    // whatever the server or role defaults; it never writes.
    conn->set_client_encoding("UTF8");
    // A nontransaction applies each SET at once; inside a regular transaction, an abort would undo
    // the settings.
    pqxx::nontransaction setup(*conn);
    setup.exec("SET TIME ZONE 'UTC'");
    setup.exec("SET DateStyle = 'ISO'");
    setup.exec("SET default_transaction_read_only = on");
    return conn;
  }

 private:
  std::unique_ptr<pqxx::connection> acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !free_.empty(); });
    auto conn = std::move(free_.back());
    free_.pop_back();
    return conn;
  }
  void release(std::unique_ptr<pqxx::connection> conn) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(conn));  // may be null: reopened on its next use
    }
    available_.notify_one();
  }

  std::string connection_;
  std::mutex mutex_;  // guards free_
  std::condition_variable available_;
  std::vector<std::unique_ptr<pqxx::connection>> free_;
};
}  // namespace

WorkspaceResult<std::shared_ptr<WorkspaceDb>> open_postgres_workspace_db(const std::string& connection,
                                                                         std::size_t size) {
  std::vector<std::unique_ptr<pqxx::connection>> pool;
  try {
    // A size of 0 still opens one connection, as an empty pool would block the first query for
    // good. If the third of four connections fails, the two already open are closed with the
    // vector.
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i)
      pool.push_back(PostgresWorkspaceDb::connect(connection));
  } catch (const std::exception& e) {
    return std::unexpected(WorkspaceDbError{std::string("Io Error: ") + e.what()});
  }
  return std::make_shared<PostgresWorkspaceDb>(connection, std::move(pool));
}

}  // namespace tw2::projects
