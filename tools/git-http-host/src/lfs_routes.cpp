/*
 * Answers git-lfs requests with three handlers over one shared state: the batch call decides per
 * object whether bytes must move and hands out hrefs, and the PUT and GET routes behind those
 * hrefs move them. Batch records the size of each upload it asks for; put compares the received
 * length with that record and drops it once the object is stored. All three first map the
 * repository part of the URL to a folder below the root. Handlers can run on several server
 * threads, so the size map sits under a mutex, while stored objects need no lock because a rename
 * puts them in place whole.
 */
#include "tw2/tools/lfs_routes.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace tw2::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLfsType = "application/vnd.git-lfs+json";
constexpr std::size_t kWriteBuffer = 1 << 20;  // one write per MiB received

struct LfsState {
  fs::path root;
  std::function<std::string()> base_url;
  // Sizes announced by upload batches, checked again when the bytes come.
  std::mutex mutex;
  // Keyed by oid, and a later batch overwrites the entry. A refused upload leaves its entry in
  // place, so a retry is held to the same size.
  std::map<std::string, std::uint64_t> announced;
  std::atomic<std::uint64_t> temp_serial{0};
};

// Owns one descriptor and closes it once. Copying is deleted because two owners would close the
// same number twice, perhaps after the system had reused it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor does nothing after an explicit reset.
    fd_ = -1;
  }

 private:
  int fd_;
};

void answer_message(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"message", message}}.dump(), kLfsType);
}

// Accepts exactly 64 lowercase hex digits. Uppercase is refused because hex() produces lowercase
// and put compares the two as text.
bool is_oid(std::string_view oid) {
  if (oid.size() != 64) return false;
  for (char c : oid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The repository folder the request names, if it is one below the root; no
// segment may step out of it.
std::optional<fs::path> repository(const LfsState& state, const std::string& name) {
  fs::path relative(name);
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  // The check goes segment by segment, so "team/../other" is refused while a name such as "a..b"
  // passes.
  for (const auto& part : relative)
    if (part == ".." || part == ".") return std::nullopt;
  fs::path folder = state.root / relative;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// An oid starting "ab12" lands in lfs/objects/ab/12/ under its full name. The oid must already be
// validated, by is_oid or by the route pattern: that keeps both substr calls in range and path
// separators out.
fs::path object_path(const fs::path& repo, const std::string& oid) {
  return repo / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

// Flushing a folder persists the names in it, which flushing a file's contents does not promise.
bool fsync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Makes `folder` and its missing parents down from `base`; a folder made here
// is flushed into its parent so the object's name survives with it.
bool make_durable_folders(const fs::path& base, const fs::path& folder) {
  fs::path at = base;
  for (const auto& part : folder.lexically_relative(base)) {
    const fs::path next = at / part;
    if (::mkdir(next.c_str(), 0755) == 0) {
      if (!fsync_folder(at)) return false;
    } else if (errno != EEXIST) {
      // An existing folder is normal, since objects share prefixes and parallel uploads may create
      // the same one. Any other error ends the walk.
      return false;
    }
    at = next;
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write making no progress would loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // High half first: byte 0xaf gives 10 and 15, hence "af".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

void batch(LfsState& state, const httplib::Request& req, httplib::Response& res) {
  const auto repo = repository(state, req.matches[1]);
  if (!repo) return answer_message(res, 404, "Repository not found");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into a 422.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return answer_message(res, 422, "The request is not JSON");
  const std::string operation = body.value("operation", "");
  if (operation != "upload" && operation != "download") return answer_message(res, 422, "Unknown operation");
  if (body.contains("transfers")) {
    const auto& transfers = body["transfers"];
    bool basic = false;
    if (transfers.is_array())
      for (const auto& t : transfers) basic = basic || (t.is_string() && t.get<std::string>() == "basic");
    if (!basic) return answer_message(res, 422, "Only the basic transfer is served");
  }
  if (body.contains("hash_algo") && body["hash_algo"] != "sha256")
    return answer_message(res, 409, "Objects are named by SHA-256");
  if (!body.contains("objects") || !body["objects"].is_array()) return answer_message(res, 422, "No objects");

  const std::string base = state.base_url() + "/" + std::string(req.matches[1]) + "/info/lfs/objects/";
  json objects = json::array();
  for (const auto& object : body["objects"]) {
    const bool well_formed = object.is_object() && object.contains("oid") && object["oid"].is_string() &&
                             object.contains("size") && object["size"].is_number_unsigned();
    const std::string oid = well_formed ? object["oid"].get<std::string>() : "";
    if (!well_formed || !is_oid(oid)) {
      // A bad entry gets its own error inside the list, so the other objects of the batch are
      // still answered.
      objects.push_back({{"oid", oid}, {"error", {{"code", 422}, {"message", "An oid and a size are needed"}}}});
      continue;
    }
    const auto size = object["size"].get<std::uint64_t>();
    json entry = {{"oid", oid}, {"size", size}, {"authenticated", true}};
    std::error_code ec;
    const auto held = fs::file_size(object_path(*repo, oid), ec);
    // The error code is tested first because file_size returns a huge value on failure. A file of
    // another length counts as not stored, so an upload is asked for again.
    const bool stored = !ec && held == size;
    if (operation == "upload") {
      if (!stored) {
        {
          std::lock_guard lock(state.mutex);
          state.announced[oid] = size;
        }
        // An upload entry without actions tells git-lfs that the object is already here and needs
        // no transfer.
        entry["actions"] = {{"upload", {{"href", base + oid}, {"expires_in", 3600}}}};
      }
    } else if (stored) {
      entry["actions"] = {{"download", {{"href", base + oid}, {"expires_in", 3600}}}};
    } else {
      entry["error"] = {{"code", 404}, {"message", "Object does not exist"}};
    }
    objects.push_back(std::move(entry));
  }
  res.status = 200;
  res.set_content(json{{"transfer", "basic"}, {"objects", std::move(objects)}, {"hash_algo", "sha256"}}.dump(),
                  kLfsType);
}

// Receives into a temporary file beside the object's name, hashing as the
// bytes come; the name is taken only after the checks and the flush.
void put(LfsState& state, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
  const auto repo = repository(state, req.matches[1]);
  if (!repo) return answer_message(res, 404, "Repository not found");
  const std::string oid = req.matches[2];
  const fs::path target = object_path(*repo, oid);
  if (!make_durable_folders(*repo, target.parent_path())) return answer_message(res, 500, "Cannot make the folder");
  // The serial keeps simultaneous uploads of one oid in separate files, and the process id does so
  // between processes. Staying in the target's folder keeps the later rename within one
  // filesystem.
  const fs::path temp =
      target.parent_path() / (oid + ".incoming-" + std::to_string(::getpid()) + "-" + std::to_string(++state.temp_serial));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return answer_message(res, 500, "Cannot write the object");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
  std::uint64_t received = 0;
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  const bool complete = ok && read([&](const char* data, std::size_t size) {
    received += size;
    if (EVP_DigestUpdate(digest.get(), data, size) != 1) return ok = false;
    buffer.append(data, size);
    // Small chunks are gathered before writing: at 16 KiB each, the 64th reaches 1 MiB and
    // triggers a write. The remainder is written after the reader returns.
    if (buffer.size() >= kWriteBuffer) {
      if (!write_all(fd.get(), buffer.data(), buffer.size())) return ok = false;
      buffer.clear();
    }
    return true;
  });
  ok = ok && complete && write_all(fd.get(), buffer.data(), buffer.size());

  // Valid only while the temporary name exists. It closes and removes that file, so a refused
  // upload leaves nothing beside the objects.
  auto refuse = [&](int status, const std::string& message) {
    fd.reset();
    ::unlink(temp.c_str());
    answer_message(res, status, message);
  };
  if (!ok) return refuse(500, "The upload did not arrive whole");
  std::optional<std::uint64_t> announced;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.announced.find(oid); it != state.announced.end()) announced = it->second;
  }
  // A chunked upload carries no Content-Length, so this check is then skipped and the announced
  // size, if there is one, still applies.
  const bool length_ok = !req.has_header("Content-Length") ||
                         req.get_header_value("Content-Length") == std::to_string(received);
  if (!length_ok || (announced && *announced != received)) return refuse(400, "The object's size does not match");
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned hash_size = 0;
  if (EVP_DigestFinal_ex(digest.get(), hash, &hash_size) != 1) return refuse(500, "Cannot hash the object");
  if (hex(hash, hash_size) != oid) return refuse(400, "The object's SHA-256 does not match its oid");
  // The flush must precede the rename, or a crash could leave the final name on incomplete
  // contents.
  if (::fsync(fd.get()) != 0) return refuse(500, "Cannot flush the object");
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) return refuse(500, "Cannot name the object");
  // The temporary name is gone by now, so this failure is answered directly instead of through
  // refuse.
  if (!fsync_folder(target.parent_path())) return answer_message(res, 500, "Cannot flush the object's folder");
  {
    std::lock_guard lock(state.mutex);
    state.announced.erase(oid);
  }
  res.status = 200;
}

// Streams the object from its file: a clone never holds more than one
// buffer of it per request.
void get(LfsState& state, const httplib::Request& req, httplib::Response& res) {
  const auto repo = repository(state, req.matches[1]);
  if (!repo) return answer_message(res, 404, "Repository not found");
  // Shared ownership keeps the file open after this function returns, since the server calls the
  // provider later and the callable must be copyable.
  auto fd = std::make_shared<Fd>(::open(object_path(*repo, req.matches[2]).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0) return answer_message(res, 404, "Object does not exist");
  res.status = 200;
  res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                           [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> buffer(std::min<std::size_t>(length, 256 << 10));
                             // Reads at the offset given, at most 256 KiB a call: a 600 KiB object
                             // goes out as 256, 256 and 88. No data, as when the file has shrunk
                             // since fstat, aborts the response.
                             const ssize_t n = ::pread(fd->get(), buffer.data(), buffer.size(),
                                                       static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buffer.data(), static_cast<std::size_t>(n));
                           });
}

}  // namespace

void add_lfs_routes(httplib::Server& server, fs::path root, std::function<std::string()> base_url) {
  // Each handler holds a copy of this pointer, so the state lives as long as the routes do.
  auto state = std::make_shared<LfsState>();
  state->root = std::move(root);
  state->base_url = std::move(base_url);
  const std::string repo = "/(.+)/info/lfs";
  // The first capture is the repository, which may contain slashes, and the second is the oid.
  // Because the pattern admits only 64 lowercase hex digits, put and get use the oid without
  // calling is_oid.
  const std::string object = repo + "/objects/([0-9a-f]{64})";
  server.Post(repo + "/objects/batch",
              [state](const httplib::Request& req, httplib::Response& res) { batch(*state, req, res); });
  // Taking a content reader makes the server stream the body to put instead of collecting it in
  // memory first.
  server.Put(object, [state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    put(*state, req, res, read);
  });
  server.Get(object, [state](const httplib::Request& req, httplib::Response& res) { get(*state, req, res); });
  auto no_locks = [](const httplib::Request&, httplib::Response& res) {
    answer_message(res, 404, "Locking is not served");
  };
  server.Get(repo + "/locks.*", no_locks);
  server.Post(repo + "/locks.*", no_locks);
}

}  // namespace tw2::tools
