#pragma once
// The host's records of repositories, their branches and the revisions pushed
// to each branch, kept in <folder>/catalog.json (written whole on every
// change: temporary file, fsync, rename, fsync of the folder), so they
// survive restarts beside the content stores. Byte values (ids, signatures,
// metadata) are held as raw byte strings; the file keeps them in hex.
//
// Thread-safe: one mutex guards the records and the write of the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vossel_host {

struct HostRevision {
  std::uint64_t number = 0;
  std::string signature;
};

struct HostBranch {
  std::string id;
  std::string name;
  std::string creator;
  std::string category;
  std::uint64_t created = 0;
  std::string latest;
  bool deleted = false;
  std::string metadata;
  std::vector<std::pair<std::string, std::string>> stack;  // (branch id, revision signature)
  std::vector<HostRevision> revisions;                     // in push order, numbers from 1
};

struct HostRepository {
  std::string id;
  std::string name;
  std::string description;
  std::string default_branch_id;
  std::string default_branch_name;
  std::string creator;
  std::uint64_t created = 0;
  std::string metadata;
  std::vector<HostBranch> branches;  // in creation order
};

class Catalog {
 public:
  // Reads the file when present; throws std::runtime_error for a damaged one.
  explicit Catalog(std::filesystem::path folder);

  // Runs `change` on the records under the lock; when it returns true the
  // file is written before the lock is released. Gives what `change` gave.
  bool update(const std::function<bool(std::vector<HostRepository>&)>& change);
  // Runs `look` on the records under the lock.
  void read(const std::function<void(const std::vector<HostRepository>&)>& look) const;

 private:
  void save_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<HostRepository> repositories_;
};

// Replaces `file` with `text`: temporary file (a fresh name, 0600), fsync,
// rename, fsync of the folder; `file` ends 0600 whatever the umask. Throws
// std::runtime_error when it cannot.
void write_file_atomically(const std::filesystem::path& file, const std::string& text);

// 16 random bytes: a new identifier.
std::string random_id();
std::uint64_t now_seconds();

}  // namespace vossel_host
