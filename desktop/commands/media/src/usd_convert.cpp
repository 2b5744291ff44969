/*
 * Turns a USD scene into a GLB by running the usdcat program, then repairs that GLB in place and
 * returns its animation names. convert_usd_with_usdcat starts the child, leaves its standard error
 * to a reader thread, and polls for exit, cancellation and timeout. After a clean exit
 * fix_up_usd_glb rewrites the JSON chunk, and only then are the names read from the same file.
 * Each return after the thread has started must first reap the child and join or detach the
 * thread. Failures travel as text in std::expected.
 */
#include "tw2/commands/media/usd_convert.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/worker/child_spawn.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::commands::media {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "tw2_desktop::commands::three_d";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Takes the raw status from waitpid. An exit code of 1 reads "exit status: 1", and a kill by
// signal 9 reads "signal: 9 (SIGKILL)", because sigabbrev_np gives the name without its "SIG" and
// null for an unknown number.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig) + " (SIG" + (abbrev ? abbrev : "UNKNOWN") + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

// The last `count` code points of valid UTF-8 text.
std::string utf8_tail(const std::string& text, std::size_t count) {
  std::size_t seen = 0, pos = text.size();
  while (pos > 0 && seen < count) {
    --pos;
    // Continuation bytes look like 10xxxxxx and are not counted, so the loop stops on a lead byte
    // and never splits a character. With "aé" and a count of 1 it steps back over two bytes and
    // returns "é".
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(pos);
}

// Filled by the reader thread without a lock. The converting thread may look at it only after the
// join; after a detach it belongs to the reader alone.
struct StderrReader {
  std::string text;
  bool failed = false;
};

// An exception escaping the thread would end the program; it fails the
// conversion instead.
void read_all(int fd, StderrReader& out) {
  try {
    std::string bytes;
    char buf[4096];
    for (;;) {
      // Reading on to the end matters even for output nobody will see: a child that fills the pipe
      // would block in its write and never exit.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end, or a failure part-way: what was read counts
      }
    }
    // Text that is not valid UTF-8 is dropped whole, since utf8_tail needs valid input. The error
    // message then ends after its colon.
    out.text = dispatch::is_valid_utf8(bytes) ? std::move(bytes) : std::string();
  } catch (...) {
    out.failed = true;
  }
  ::close(fd);
}

// The child leads its own process group, so helpers it started (which would
// hold the standard-error pipe open) go with it.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped, so no zombie stays behind. An interrupted wait is repeated;
  // another error, such as a child already reaped, ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// bytes keeps the whole file as read, and json_length is the stored chunk length with its padding.
// Edits go to root alone, so 20 + json_length still finds the data after the old JSON.
struct Glb {
  std::string bytes;
  std::uint32_t json_length = 0;
  ojson root;
};

// The caller must have checked that four bytes exist at this offset. The casts through unsigned
// char keep a byte of 0x80 or more from being sign-extended over the higher ones.
std::uint32_t read_u32_le(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void append_u32_le(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

std::expected<Glb, std::string> read_glb(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  Glb glb;
  glb.bytes.assign(bytes->begin(), bytes->end());
  // 20 bytes are the 12-byte file header plus the 8-byte header of the first chunk. The JSON
  // length sits at offset 12 and the JSON text starts at 20.
  if (glb.bytes.size() < 20 || glb.bytes.compare(0, 4, "glTF") != 0) return std::unexpected(std::string("output is not a GLB"));
  glb.json_length = read_u32_le(glb.bytes, 12);
  // The sum is made in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 20 would wrap to 19 and
  // pass the check.
  if (glb.bytes.size() < static_cast<std::uint64_t>(glb.json_length) + 20)
    return std::unexpected(std::string("GLB JSON chunk out of bounds"));
  try {
    // Spaces that pad the chunk are plain JSON whitespace to the parser. The ordered type keeps
    // members in file order when the document is dumped again.
    glb.root = ojson::parse(glb.bytes.begin() + 20, glb.bytes.begin() + 20 + glb.json_length);
  } catch (const ojson::exception& e) {
    return std::unexpected("GLB JSON parse: " + std::string(e.what()));
  }
  return glb;
}

// One mesh with one primitive is enough. A root that is not an object counts as having no
// geometry, which stops fix_up_usd_glb before it edits anything.
bool has_geometry(const ojson& root) {
  if (!root.is_object() || !root.contains("meshes") || !root["meshes"].is_array()) return false;
  for (const auto& mesh : root["meshes"])
    if (mesh.is_object() && mesh.contains("primitives") && mesh["primitives"].is_array() && !mesh["primitives"].empty())
      return true;
  return false;
}

bool is_index(const ojson& v, std::uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    *out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

void fix_samplers(ojson& root) {
  if (!root.contains("samplers") || !root["samplers"].is_array()) return;
  for (auto& sampler : root["samplers"]) {
    std::uint64_t filter = 0;
    // LINEAR minification becomes LINEAR_MIPMAP_LINEAR.
    if (sampler.is_object() && sampler.contains("minFilter") && is_index(sampler["minFilter"], &filter) && filter == 9729)
      sampler["minFilter"] = 9987;
  }
}

// Skinned meshes are placed by their joints: a parent's transform would move
// them twice, so they go to the scene root with an identity transform.
void fix_skinned_nodes(ojson& root) {
  // If node 0 has children [1, 2] and node 2 has a skin, node 0 keeps [1] and a scene listing [0]
  // becomes [0, 2]. Node indices never change, so other references stay valid.
  if (!root.contains("nodes") || !root["nodes"].is_array()) return;
  auto& nodes = root["nodes"];
  std::vector<std::uint64_t> skinned;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].is_object() && nodes[i].contains("skin")) skinned.push_back(i);
  if (skinned.empty()) return;
  auto in_skinned = [&](const ojson& v) {
    std::uint64_t idx = 0;
    return is_index(v, &idx) && std::find(skinned.begin(), skinned.end(), idx) != skinned.end();
  };
  for (auto& node : nodes) {
    if (!node.is_object() || !node.contains("children") || !node["children"].is_array()) continue;
    ojson kept = ojson::array();
    for (const auto& child : node["children"])
      if (!in_skinned(child)) kept.push_back(child);
    // glTF does not allow an empty children array, so the member is removed altogether.
    if (kept.empty())
      node.erase("children");
    else
      node["children"] = std::move(kept);
  }
  // In glTF a node without these members has the identity transform, so erasing them is enough.
  for (auto i : skinned)
    for (const char* member : {"translation", "rotation", "scale", "matrix"}) nodes[i].erase(member);
  if (!root.contains("scenes") || !root["scenes"].is_array()) return;
  for (auto& scene : root["scenes"]) {
    if (!scene.is_object() || !scene.contains("nodes") || !scene["nodes"].is_array()) continue;
    auto& list = scene["nodes"];
    for (auto i : skinned) {
      // A skinned node may already be a scene root, and glTF wants the entries of this list to be
      // unique.
      bool present = false;
      for (const auto& v : list) {
        std::uint64_t idx = 0;
        if (is_index(v, &idx) && idx == i) present = true;
      }
      if (!present) list.push_back(i);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> glb_container_head(std::uint64_t json_length, std::uint64_t rest_length) {
  // The container's lengths are 32-bit: a wrapped total or JSON length would
  // leave the viewer a file whose chunks cannot be found.
  constexpr std::uint64_t kMax = 0xFFFFFFFFULL;
  // Subtracting from the limit avoids a sum that could wrap. The first test must come first,
  // because it keeps kMax - 20 - json_length from going below zero.
  if (json_length > kMax - 20 || rest_length > kMax - 20 - json_length)
    return std::unexpected("GLB too large: " + std::to_string(json_length) + " bytes of JSON and " +
                           std::to_string(rest_length) + " bytes after it do not fit its 32-bit length");
  std::string out = "glTF";
  append_u32_le(out, 2);
  // The total covers these 20 bytes too: 100 bytes of JSON and 50 after it give 170.
  append_u32_le(out, static_cast<std::uint32_t>(20 + json_length + rest_length));
  append_u32_le(out, static_cast<std::uint32_t>(json_length));
  out += "JSON";
  return out;
}

// Reads the whole file, edits the parsed JSON and writes the result to the same path. A failure
// before the write leaves the file as the converter made it.
std::expected<void, std::string> fix_up_usd_glb(const fs::path& path) {
  auto glb = read_glb(path);
  if (!glb) return std::unexpected(glb.error());
  if (!has_geometry(glb->root))
    return std::unexpected(std::string(
        "the USD stage flattened to no geometry - referenced layers or textures are probably not available locally"));
  fix_samplers(glb->root);
  fix_skinned_nodes(glb->root);
  // GLB chunks must end on a 4-byte boundary and JSON is padded with spaces, so 101 bytes become
  // 104. The padded size is the one that goes into the header.
  std::string json = glb->root.dump();
  while (json.size() % 4 != 0) json.push_back(' ');
  const std::size_t rest_at = 20 + glb->json_length;
  const std::size_t rest = glb->bytes.size() - rest_at;
  auto head = glb_container_head(json.size(), rest);
  if (!head) return std::unexpected(head.error());
  std::string out = std::move(*head);
  out += json;
  // What follows the JSON chunk is copied byte for byte. Buffer offsets count from the start of
  // the binary data, not of the file, so they hold when the JSON changes length.
  out.append(glb->bytes, rest_at, rest);
  return write_file_bytes(path, out.data(), out.size());
}

std::expected<std::vector<std::string>, std::string> read_glb_animation_names(const fs::path& path) {
  auto glb = read_glb(path);
  if (!glb) return std::unexpected(glb.error());
  std::vector<std::string> names;
  const auto& root = glb->root;
  if (!root.is_object() || !root.contains("animations") || !root["animations"].is_array()) return names;
  std::size_t n = 0;
  for (const auto& a : root["animations"]) {
    // Counts every animation, named or not, so the third one without a name becomes "Animation 3"
    // and the list keeps the order and length of the array. A file without animations gives an
    // empty list, not an error.
    ++n;
    if (a.is_object() && a.contains("name") && a["name"].is_string())
      names.push_back(a["name"].get<std::string>());
    else
      names.push_back("Animation " + std::to_string(n));
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> convert_usd_with_usdcat(
    const fs::path& source, const fs::path& output, const std::optional<fs::path>& tool_folder,
    const std::function<bool()>& cancelled, UsdcatLimits limits) {
  if (!tool_folder) return std::unexpected(std::string("USD sidecar is not bundled - USD conversion unavailable"));
  std::string search;
  for (const char* sub : {"bin", "lib", "python310"}) {
    std::string segment = (*tool_folder / sub).native();
    // PATH has no way to escape its separator, so a folder with a colon in its name would be split
    // into two wrong entries.
    if (segment.find(':') != std::string::npos) return std::unexpected(std::string("path segment contains separator `:`"));
    if (!search.empty()) search += ":";
    search += segment;
  }
  std::vector<std::string> env{"PATH=" + search};
  for (const char* name : {"SystemRoot", "TEMP", "TMP"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);

  const std::string program = (*tool_folder / "bin" / "usdcat").native();
  std::string src = source.native();
  // A leading "-" would be read as an option by the tool.
  if (src.starts_with("-")) src = "./" + src;
  // No signal blocked, SIGPIPE at its default, a process group of its own:
  // the converter starts as from a shell and a kill reaches what it started.
  namespace wd = file_metadata::worker_detail;
  auto child = wd::spawn_child(program, {src, "--flatten", "-o", output.native()}, wd::Stream::Null, wd::Stream::Null,
                               wd::Stream::Pipe, &env, true);
  if (!child) return std::unexpected("usdcat spawn: " + errno_text(child.error()));
  const pid_t pid = child->pid;
  const int err_fd = child->err;

  // The reader owns its state and the pipe's read end, so it can outlive this call.
  auto reader = std::make_shared<StderrReader>();
  std::thread reader_thread;
  try {
    // The thread takes its own copies of the descriptor and the shared pointer. read_all closes
    // the descriptor, so this function closes it only when the thread could not start.
    reader_thread = std::thread([fd = err_fd, reader] { read_all(fd, *reader); });
  } catch (const std::exception& e) {
    ::close(err_fd);
    kill_and_reap(pid);
    return std::unexpected("usdcat stderr reader: " + std::string(e.what()));
  }
  // Ends the call while the child may still be running. Destroying a std::thread that is neither
  // joined nor detached terminates the program, hence the detach.
  auto stop = [&](std::string message) -> std::expected<std::vector<std::string>, std::string> {
    kill_and_reap(pid);
    // A process that left the group may still hold the pipe open; waiting for
    // the reader would then hang, so it is left to finish on its own.
    reader_thread.detach();
    return std::unexpected(std::move(message));
  };

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which falls through to the cancel and timeout
    // checks. A child that has finished is handled first, so its result wins over a late cancel.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      int err = errno;
      return stop(errno_text(err));
    }
    if (done == pid) {
      // A helper the converter left running in its group would hold standard
      // error open, and the join would wait on it for ever.
      ::kill(-pid, SIGKILL);
      reader_thread.join();
      if (reader->failed) return std::unexpected(std::string("stderr reader panicked"));
      std::error_code ec;
      bool written = fs::exists(output, ec);
      // A zero exit code alone is not enough: without an output file the call fails, and the
      // message then reads "exit status: 0". An error from the existence check counts as no file.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && written) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        logging::log(logging::Level::Info, kLogTarget, "3d preview usd conversion",
                     {{"src", path_text(source)}, {"usdcat_ms", static_cast<std::uint64_t>(ms.count())}});
        auto fixed = fix_up_usd_glb(output);
        if (!fixed) return std::unexpected(fixed.error());
        return read_glb_animation_names(output);
      }
      return std::unexpected("usdcat failed (exit: " + exit_status_text(status) + "): " + utf8_tail(reader->text, 300));
    }
    if (cancelled && cancelled()) return stop("cancelled");
    if (std::chrono::steady_clock::now() - start > limits.timeout) return stop("usd conversion timed out");
    // The pause bounds the reaction time: an exit, a cancel or a timeout is noticed up to one poll
    // interval late.
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace tw2::commands::media
