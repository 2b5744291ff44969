/*
 * Keeps the repository records in memory and mirrors them to one JSON file. The constructor loads
 * that file, read() and update() lend the records to a callback under the mutex, and an accepted
 * update rewrites the whole file before the lock is released. Byte strings pass through the hex
 * helpers both ways, because JSON text must be UTF-8 and raw ids are not. The keys written by
 * save_locked() and to_json() must match those the constructor and branch_from_json() read.
 */
#include "catalog/catalog.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vossel_host {

namespace {

std::string hex_text(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed char of 0x80 or more would give a negative index. Byte
  // 0xaf gives 10 and 15, so "af".
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex_text(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("catalog: odd hex value");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Stack entries and revisions become two-element arrays, such as [1, "af.."] for a revision, so
// their order is part of the file format.
nlohmann::json to_json(const HostBranch& b) {
  nlohmann::json stack = nlohmann::json::array();
  for (const auto& [branch, revision] : b.stack) stack.push_back({hex_text(branch), hex_text(revision)});
  nlohmann::json revisions = nlohmann::json::array();
  for (const auto& r : b.revisions) revisions.push_back({r.number, hex_text(r.signature)});
  return {{"id", hex_text(b.id)},       {"name", b.name},         {"creator", b.creator},
          {"category", b.category},     {"created", b.created},   {"latest", hex_text(b.latest)},
          {"deleted", b.deleted},       {"metadata", hex_text(b.metadata)}, {"stack", stack},
          {"revisions", revisions}};
}

// at() throws for a missing key and the conversions throw for a wrong type; the constructor turns
// both into its own error.
HostBranch branch_from_json(const nlohmann::json& j) {
  HostBranch b;
  b.id = from_hex_text(j.at("id"));
  b.name = j.at("name");
  b.creator = j.at("creator");
  b.category = j.at("category");
  b.created = j.at("created");
  b.latest = from_hex_text(j.at("latest"));
  b.deleted = j.at("deleted");
  b.metadata = from_hex_text(j.at("metadata"));
  for (const auto& p : j.at("stack")) b.stack.emplace_back(from_hex_text(p.at(0)), from_hex_text(p.at(1)));
  for (const auto& r : j.at("revisions")) b.revisions.push_back(HostRevision{r.at(0), from_hex_text(r.at(1))});
  return b;
}

}  // namespace

// The result is raw bytes, not text, and may contain zero bytes; it needs hex_text() before it
// goes into JSON.
std::string random_id() {
  std::string id(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 16);
  return id;
}

// Wall-clock time since the epoch, cut to whole seconds: 1.9 s gives 1. It can step back when the
// clock is set, so it is no proof of order.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Catalog::Catalog(std::filesystem::path folder) : file_(folder / "catalog.json") {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error gives a discarded value, tested next; missing keys and
  // wrong types show up only in the loop below.
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("catalog: " + file_.string() + " is damaged");
  try {
    for (const auto& r : j.at("repositories")) {
      HostRepository repo;
      repo.id = from_hex_text(r.at("id"));
      repo.name = r.at("name");
      repo.description = r.at("description");
      repo.default_branch_id = from_hex_text(r.at("default_branch_id"));
      repo.default_branch_name = r.at("default_branch_name");
      repo.creator = r.at("creator");
      repo.created = r.at("created");
      repo.metadata = from_hex_text(r.at("metadata"));
      for (const auto& b : r.at("branches")) repo.branches.push_back(branch_from_json(b));
      repositories_.push_back(std::move(repo));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("catalog: " + file_.string() + ": " + e.what());
  }
}

// The callback must not call read() or update() on this catalog, since the mutex is not recursive.
// Returning false skips the write, so it should be decided before any record is altered.
bool Catalog::update(const std::function<bool(std::vector<HostRepository>&)>& change) {
  std::lock_guard lock(mutex_);
  if (!change(repositories_)) return false;
  save_locked();
  return true;
}

// The reference is guarded only while the callback runs; copy out whatever is needed later.
void Catalog::read(const std::function<void(const std::vector<HostRepository>&)>& look) const {
  std::lock_guard lock(mutex_);
  look(repositories_);
}

// The caller must hold mutex_; locking it here as well would deadlock under update().
void Catalog::save_locked() const {
  nlohmann::json repos = nlohmann::json::array();
  for (const auto& r : repositories_) {
    nlohmann::json branches = nlohmann::json::array();
    for (const auto& b : r.branches) branches.push_back(to_json(b));
    repos.push_back({{"id", hex_text(r.id)},
                     {"name", r.name},
                     {"description", r.description},
                     {"default_branch_id", hex_text(r.default_branch_id)},
                     {"default_branch_name", r.default_branch_name},
                     {"creator", r.creator},
                     {"created", r.created},
                     {"metadata", hex_text(r.metadata)},
                     {"branches", branches}});
  }
  // dump() throws on text that is not UTF-8, and it runs before the write starts, so the old file
  // is then untouched.
  write_file_atomically(file_, nlohmann::json{{"repositories", repos}}.dump());
}

void write_file_atomically(const std::filesystem::path& file, const std::string& text) {
  // A fresh name made exclusively, 0600: a fixed name's file left by an
  // earlier run, or put there by someone else, keeps its own owner and
  // permissions when opened, and the state written into it would be theirs.
  std::string temp = file.string() + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so temp names the real file from here on.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write " + temp);
  std::size_t done = 0;
  // write() may take only a part: if 4096 of 10000 bytes went out, the next turn starts at 4096
  // with 5904 left.
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error("write failed: " + temp);
    }
    done += static_cast<std::size_t>(n);
  }
  // An unflushed catalog must not take the old one's place: the caller is
  // told, and the old file stays.
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed) {
    ::unlink(temp.c_str());
    throw std::runtime_error("flush failed: " + temp);
  }
  std::error_code renamed;
  std::filesystem::rename(temp, file, renamed);
  if (renamed) {
    ::unlink(temp.c_str());
    throw std::runtime_error("rename failed: " + temp + ": " + renamed.message());
  }
  // The rename itself lasts through a crash only once the folder is flushed. A failure here throws
  // although the new file already has its name. The path needs a folder part, because an empty one
  // cannot be opened.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool named = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!named) throw std::runtime_error("flush failed: " + file.parent_path().string());
}

}  // namespace vossel_host
