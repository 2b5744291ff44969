// The worker as the desktop program sees it: a child process on pipes, a
// ready line, one request per line and one reply per request. The pool at the
// end is a small driver of the protocol, not the desktop program's client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "test_support.hpp"
#include "tw2/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program; WorkerProcess copies the list from it when it
// starts a child.
extern char** environ;

namespace tw2::thumb_worker {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An unset variable gives an empty path, which most tests check for first so that the failure
// names the variable.
fs::path worker_exe() {
  const char* env = std::getenv("TW_THUMB_WORKER_EXE");
  return env != nullptr ? env : "";
}

// Owns one child and the parent's ends of the two pipes to its stdin and stdout. In server mode
// the order is: construct, read the ready line, send requests and read replies, then finish.
// Stderr is not redirected, so the worker's messages show up in the test's own output.
class WorkerProcess {
 public:
  // `without_display`: the worker starts with no DISPLAY in its environment.
  explicit WorkerProcess(std::vector<std::string> args = {}, bool without_display = false) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and of workers started later.
    // If another worker held a copy of this write end, closing the input would never look like end
    // of file to the reader. The dup2 actions below make descriptors 0 and 1 without that flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = worker_exe().string();
    // argv holds pointers into `exe` and `args`, so both must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    // Only the pointer list is rebuilt; the strings stay in the parent's environment. A setenv
    // made before construction therefore reaches the worker, which the TMPDIR tests below depend
    // on.
    for (char** e = environ; *e != nullptr; ++e)
      if (!without_display || !std::string_view(*e).starts_with("DISPLAY=")) env.push_back(*e);
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), env.data()), 0) << exe;
    // The parent must now drop the child's pipe ends. With out[1] still open here, read_line would
    // wait out its timeout instead of seeing end of file when the worker exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_worker_ = in[1];
    from_worker_ = out[0];
  }
  // Covers a test that stops early. After finish_status pid_ is -1 and only the descriptors are
  // left to close; otherwise SIGKILL keeps the wait from hanging on a worker that does not react
  // to its input closing.
  ~WorkerProcess() {
    close_input();
    if (from_worker_ >= 0) ::close(from_worker_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The line must hold no newline of its own, or the worker would see two requests. Json::dump()
  // without indentation meets this, since it escapes newlines inside strings.
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(to_worker_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // The next line, or "<eof>"; waits at most a minute.
  std::string read_line() {
    // The buffer is searched before the pipe is touched, because one read can bring several
    // replies. After reading "a\nb\n" the first call returns "a" and the second returns "b"
    // without polling.
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_worker_, POLLIN, 0};
      // The markers "<timeout>" and "<eof>" are not JSON, so a caller that parses them without
      // exceptions gets a value that is not an object and can tell that the worker failed.
      if (::poll(&p, 1, 60000) != 1) return "<timeout>";
      char chunk[4096];
      ssize_t n = ::read(from_worker_, chunk, sizeof chunk);
      // End of file and a read error count alike. A last line without its newline is not returned
      // as a reply.
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // End of file on stdin is how the tests ask a worker to end. Setting -1 makes a second call
  // harmless, which matters because finish_status and the destructor both call this.
  void close_input() {
    if (to_worker_ >= 0) ::close(to_worker_);
    to_worker_ = -1;
  }

  // The reader of the worker's replies goes, as when the desktop program ends.
  void close_output() {
    // This is the pipe's only read end, so the worker's next write to stdout fails with a broken
    // pipe.
    if (from_worker_ >= 0) ::close(from_worker_);
    from_worker_ = -1;
  }

  // Closes the input and returns the raw wait status.
  int finish_status() {
    // The input must close before the wait: a worker still waiting for requests would not exit,
    // and waitpid here has no time limit.
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid has been reaped and the system may give it to another process, so the destructor
    // must not signal it.
    pid_ = -1;
    return status;
  }

  // Closes the input and returns the exit status.
  int finish() {
    const int status = finish_status();
    // Death by a signal gives -1, which no normal exit status equals; use finish_status to learn
    // which signal it was.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_worker_ = -1;
  int from_worker_ = -1;
  // Bytes read from the pipe but not yet returned by read_line.
  std::string buffer_;
};

TEST(WorkerProcess, AnswersAScriptedSession) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  tw2::testing::TempDir dir;
  auto spine = testing::write_spine(dir.path(), "hero", testing::one_region_skeleton("FF0000FF"));
  const fs::path models = testing::assimp_models();
  // One request line and what its reply must say. `out` stays empty when no picture is expected,
  // and `error` is compared word for word.
  struct Step {
    std::string line;
    bool ok;
    std::string error;
    fs::path out;
  };
  std::vector<Step> steps;
  int id = 0;
  // Ids count up from 1 and also name the output files, so each reply and picture can be matched
  // to its request.
  auto request = [&](const fs::path& src, int size, bool ok, std::string error = "") {
    fs::path out = dir / ("out" + std::to_string(++id) + ".png");
    Json j = {{"id", id}, {"src", src.string()}, {"out", out.string()}, {"size", size}};
    steps.push_back({j.dump(), ok, std::move(error), ok ? out : fs::path()});
  };
  for (const char* rel : {"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
                          "glTF2/BoxTextured-glTF/BoxTextured.gltf", "FBX/box.fbx", "STL/Wuson.stl"}) {
    ASSERT_TRUE(fs::exists(models / rel)) << models / rel << " (the assimp-testmodels package)";
    request(models / rel, 96, true);
  }
  request(spine.skeleton, 64, true);
  request(dir / "missing.glb", 64, false, "cannot open file: " + (dir / "missing.glb").string());
  // Cut-off JSON carries no id to echo, so the loop below expects -1 in its reply.
  steps.push_back({"{\"id\":", false, "malformed request", {}});
  // Sizes on both sides of the accepted range; the message must repeat the number that was asked
  // for.
  request(models / "FBX/box.fbx", 0, false, "size out of range: 0 (1 to 4096)");
  request(models / "FBX/box.fbx", 100000, false, "size out of range: 100000 (1 to 4096)");

  WorkerProcess worker;
  ASSERT_EQ(worker.read_line(), R"({"ready":true})");
  worker.send("");  // no reply
  // Everything is sent before a reply is read, so requests wait in the pipe and replies must come
  // back in the same order. An answer to the empty line above would shift them all by one. A much
  // longer script could fill both pipes and leave the two sides waiting for each other.
  for (const auto& step : steps) worker.send(step.line);
  for (const auto& step : steps) {
    std::string line = worker.read_line();
    Json reply = Json::parse(line, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << line;
    // Fixed field order: id, ok, error, rss.
    auto expected_id = Json::parse(step.line, nullptr, false);
    EXPECT_EQ(reply["id"], expected_id.is_object() ? expected_id["id"] : Json(-1)) << line;
    EXPECT_EQ(reply["ok"], step.ok) << step.line << " -> " << line;
    if (!step.ok) {
      EXPECT_EQ(reply["error"], step.error) << line;
    }
    EXPECT_TRUE(line.starts_with("{\"id\":")) << line;
    // The parsed object does not keep the order of its fields, so the order is checked on the
    // text. For a failure, the quote before the comma is the one that closes the error message.
    EXPECT_NE(line.find(step.ok ? "\"ok\":true,\"rss\":" : "\",\"rss\":"), std::string::npos) << line;
    EXPECT_GT(reply["rss"].get<std::uint64_t>(), 0u) << line;
    if (step.ok) {
      testing::Picture p = testing::read_picture(step.out);
      // A picture that was never written reads back with width 0 and fails here too.
      EXPECT_EQ(p.width, Json::parse(step.line)["size"].get<int>()) << step.out;
    }
  }
  EXPECT_EQ(worker.finish(), 0);
}

TEST(WorkerProcess, ConvertsModelsInAPrivateFolderRemovedAtExit) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  tw2::testing::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The child gets its environment when it is spawned, so the test's own TMPDIR can be put back
  // straight after construction.
  WorkerProcess worker;
  if (old_tmpdir != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_EQ(worker.read_line(), R"({"ready":true})");
  // Links another user could plant under names derived from the worker's pid.
  testing::write_bytes(tmp / "victim", "keep");
  // The names need the pid, so the links can only be made once the worker runs. A write through
  // one of them would land in "victim" and change its text, which the test reads again at the end.
  for (int n = 1; n <= 4; ++n)
    fs::create_symlink(tmp / "victim", tmp / ("tw-thumb-worker-" + std::to_string(worker.pid()) + "-" +
                                              std::to_string(n) + ".glb"));
  // Leaves out what the test itself put there, the links and "victim", so the rest comes from the
  // worker.
  const auto own_entries = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (!e.is_symlink() && e.path().filename() != "victim") found.push_back(e.path());
    return found;
  };
  auto folders = own_entries();
  // The folder exists once the ready line has been read, before any request is sent.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_directory(folders[0]));
  // Exactly mode 0700. The mask drops the set-id and sticky bits, so only the access rights are
  // compared.
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  Json j = {{"id", 1}, {"src", (testing::assimp_models() / "STL/Wuson.stl").string()},
            {"out", (tmp / "out.png").string()}, {"size", 64}};
  worker.send(j.dump());
  Json reply = Json::parse(worker.read_line(), nullptr, false);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(worker.finish(), 0);
  EXPECT_EQ(testing::read_bytes(tmp / "victim"), "keep");
  // The picture was asked for in this same folder; with it gone, anything still listed is
  // something the worker left behind.
  fs::remove(tmp / "out.png");
  EXPECT_TRUE(own_entries().empty());
}

// A worker whose replies nobody reads any more (the desktop program has
// gone) still ends by itself and removes its private folder, rather than
// dying of the broken pipe.
TEST(WorkerProcess, AGoneReaderStillEndsTheWorkerCleanly) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  tw2::testing::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  WorkerProcess worker;
  if (old_tmpdir != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  // The ready line must be read before the output closes, or that line itself could be the one
  // that meets no reader.
  ASSERT_EQ(worker.read_line(), R"({"ready":true})");
  // Closed while the worker waits for a request: its reply meets no reader.
  worker.close_output();
  // A missing source is enough here: an error reply is a write to the closed pipe just as a
  // success would be.
  Json j = {{"id", 1}, {"src", (tmp / "missing.glb").string()}, {"out", (tmp / "out.png").string()}, {"size", 64}};
  worker.send(j.dump());
  // The raw status is needed because finish() turns every signal into -1, and the message below
  // names the signal.
  const int status = worker.finish_status();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WorkerProcess, OneShotModeTellsTheResultByExitCode) {
  tw2::testing::TempDir dir;
  std::string jpeg;
  std::vector<std::uint8_t> rgb(8 * 8 * 3, 128);
  // stb hands the JPEG over in pieces, so the callback appends to the string passed as its
  // context.
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &jpeg, 8, 8, 3, rgb.data(), 90);
  // The marker followed by a real JPEG is a document with a preview; bare.c4d has the marker and
  // no JPEG.
  testing::write_bytes(dir / "doc.c4d", "QC4DC4D6" + jpeg);
  testing::write_bytes(dir / "bare.c4d", "QC4DC4D6 nothing here");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The statuses tell the outcomes apart: 0 for success, 1 for a source that is missing, 2 for a
  // document without a picture, 3 for an output whose folder does not exist. A "--size" without
  // its value is still a success.
  const Case cases[] = {
      {{"cineware", (dir / "doc.c4d").string(), (dir / "a.jpg").string(), "--size", "64"}, 0},
      {{"cineware", (dir / "doc.c4d").string(), (dir / "b.jpg").string(), "--size"}, 0},
      {{"cineware", (dir / "missing.c4d").string(), (dir / "c.jpg").string()}, 1},
      {{"cineware", (dir / "bare.c4d").string(), (dir / "d.jpg").string()}, 2},
      {{"cineware", (dir / "doc.c4d").string(), (dir / "none" / "e.jpg").string()}, 3},
  };
  for (const auto& c : cases) {
    WorkerProcess worker(c.args);
    // Reading first waits for the worker to close its stdout, and shows that nothing was written
    // there before it did.
    EXPECT_EQ(worker.read_line(), "<eof>") << "one-shot mode writes nothing";
    EXPECT_EQ(worker.finish(), c.status) << c.args[1];
  }
  // Equal bytes show that "--size 64" does not alter the extracted picture in this mode.
  EXPECT_EQ(testing::read_bytes(dir / "a.jpg"), testing::read_bytes(dir / "b.jpg"));
  // "cineware" with only two further arguments is server mode.
  WorkerProcess server({"cineware", (dir / "doc.c4d").string()});
  EXPECT_EQ(server.read_line(), R"({"ready":true})");
  server.send(Json{{"id", 1}, {"src", (dir / "doc.c4d").string()}, {"out", (dir / "f.jpg").string()},
                   {"kind", "cineware"}}.dump());
  EXPECT_TRUE(server.read_line().starts_with(R"({"id":1,"ok":true,"rss":)"));
  EXPECT_EQ(server.finish(), 0);
}

TEST(WorkerProcess, WithoutADisplayOnly3DRequestsFail) {
  tw2::testing::TempDir dir;
  auto spine = testing::write_spine(dir.path(), "hero", testing::one_region_skeleton("FF0000FF"));
  const float red[3] = {1, 0, 0};
  // A model that would need 3D rendering, set beside a Spine skeleton that must still succeed.
  testing::write_glb(dir / "cube.glb", testing::cube_mesh(1), red);
  WorkerProcess worker({}, /*without_display=*/true);
  ASSERT_EQ(worker.read_line(), R"({"ready":true})");
  worker.send(Json{{"id", 1}, {"src", (dir / "cube.glb").string()}, {"out", (dir / "a.png").string()}}.dump());
  worker.send(Json{{"id", 2}, {"src", spine.skeleton.string()}, {"out", (dir / "b.png").string()}}.dump());
  EXPECT_TRUE(worker.read_line().starts_with(
      R"({"id":1,"ok":false,"error":"3D rendering needs an X display; none could be opened","rss":)"));
  // The second success shows that a failed 3D request neither ends the worker nor spoils the
  // requests after it.
  EXPECT_TRUE(worker.read_line().starts_with(R"({"id":2,"ok":true,"rss":)"));
  EXPECT_EQ(worker.finish(), 0);
}

// Starts workers up to `max_workers`, hands each request to an idle worker,
// retires a worker whose reported memory passes `memory_limit`, and stops
// workers idle for longer than `idle_limit` ticks when swept.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_workers, std::uint64_t memory_limit, int idle_limit)
      : max_workers_(max_workers), memory_limit_(memory_limit), idle_limit_(idle_limit) {}

  // `process` is null only between a worker's retirement or stop and the erase_if that follows in
  // the same function.
  struct Slot {
    std::unique_ptr<WorkerProcess> process;
    bool busy = false;
    // The `now` of the run in which the worker last replied; sweep measures idleness from it.
    int idle_since = 0;
  };

  // Sends the requests at once, as many in flight as there are workers, and
  // returns the replies by id.
  std::map<int, Json> run(const std::vector<Json>& requests, int now) {
    std::map<int, Json> replies;
    std::size_t next = 0;
    while (replies.size() < requests.size()) {
      // Hands out work until the requests run out or no worker is free. `slot` is used up before
      // idle_slot is called again, since that call may grow the vector and move its elements.
      while (next < requests.size()) {
        Slot* slot = idle_slot();
        if (slot == nullptr) break;
        slot->busy = true;
        slot->process->send(requests[next++].dump());
      }
      // Takes one reply from each busy worker in slot order. A slow worker delays the reading of
      // the later ones, but they go on working meanwhile.
      for (auto& slot : slots_) {
        if (!slot.busy) continue;
        std::string line = slot.process->read_line();
        Json reply = Json::parse(line, nullptr, false);
        EXPECT_TRUE(reply.is_object()) << line;
        // A dead or silent worker would never supply the missing reply, so the run ends with the
        // replies gathered so far.
        if (!reply.is_object()) return replies;
        replies[reply["id"].get<int>()] = reply;
        slot.busy = false;
        slot.idle_since = now;
        // Checked only after the reply has been stored, so retiring a worker loses no result. A
        // value equal to the limit keeps the worker.
        if (reply["rss"].get<std::uint64_t>() > memory_limit_) {
          EXPECT_EQ(slot.process->finish(), 0);
          slot.process.reset();
          ++retired;
        }
      }
      // Erased after the loop because removing elements inside it would invalidate the iteration.
      // The next pass can then start new workers in the freed places.
      std::erase_if(slots_, [](const Slot& s) { return s.process == nullptr; });
    }
    return replies;
  }

  void sweep(int now) {
    for (auto& slot : slots_) {
      // The limit itself is still allowed: with a limit of 90, a worker idle since tick 0 is kept
      // at tick 90 and stopped at 91.
      if (!slot.busy && now - slot.idle_since > idle_limit_) {
        EXPECT_EQ(slot.process->finish(), 0);
        slot.process.reset();
        ++stopped;
      }
    }
    std::erase_if(slots_, [](const Slot& s) { return s.process == nullptr; });
  }

  std::size_t size() const { return slots_.size(); }
  // `started` counts only workers that gave their ready line; `retired` counts those over the
  // memory limit, `stopped` those ended by sweep.
  int started = 0, retired = 0, stopped = 0;

 private:
  // Reuses an idle worker before starting another. Null means that the pool is full or a new
  // worker did not become ready. The pointer holds only until slots_ changes.
  Slot* idle_slot() {
    for (auto& slot : slots_)
      if (!slot.busy) return &slot;
    if (slots_.size() >= max_workers_) return nullptr;
    auto process = std::make_unique<WorkerProcess>();
    std::string ready = process->read_line();
    EXPECT_EQ(ready, R"({"ready":true})");
    // Returning here destroys `process`, and its destructor kills and reaps the child.
    if (ready != R"({"ready":true})") return nullptr;
    ++started;
    slots_.push_back(Slot{std::move(process), false, 0});
    return &slots_.back();
  }

  std::size_t max_workers_;
  // In the same unit as the "rss" field of the replies, with which it is compared directly.
  std::uint64_t memory_limit_;
  int idle_limit_;
  std::vector<Slot> slots_;
};

TEST(WorkerProcess, APoolStartsUpToItsMaximumRetiresLargeWorkersAndStopsIdleOnes) {
  tw2::testing::TempDir dir;
  auto spine = testing::write_spine(dir.path(), "hero", testing::one_region_skeleton("00FF00FF"));
  // Makes ids `first` to `first + count - 1`, each with its own output file, so that no two
  // workers write the same one.
  auto requests = [&](int first, int count, int size) {
    std::vector<Json> list;
    for (int i = first; i < first + count; ++i)
      list.push_back({{"id", i}, {"src", spine.skeleton.string()}, {"out", (dir / (std::to_string(i) + ".png")).string()},
                      {"size", size}});
    return list;
  };
  // Memory high enough for none to pass: four requests on at most two workers.
  WorkerPool roomy(2, 1'200'000'000, 90);
  // The first pass starts two workers and reads two replies; the second gives the remaining two
  // requests to the same workers. That is why only two are started.
  auto replies = roomy.run(requests(1, 4, 32), 0);
  ASSERT_EQ(replies.size(), 4u);
  for (const auto& [id, reply] : replies) EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(roomy.started, 2);
  EXPECT_EQ(roomy.size(), 2u);
  EXPECT_EQ(roomy.retired, 0);
  // Idle for 60 ticks: kept; for 120: stopped, each exiting normally.
  roomy.sweep(60);
  EXPECT_EQ(roomy.size(), 2u);
  roomy.sweep(120);
  EXPECT_EQ(roomy.stopped, 2);
  EXPECT_EQ(roomy.size(), 0u);

  // A limit every reply passes: each worker is retired after its reply and a
  // fresh one serves the next request.
  WorkerPool tight(1, 1, 90);
  // With room for one worker, each pass handles one request and retires its worker: ids 10, 11 and
  // 12 take three passes and three processes.
  replies = tight.run(requests(10, 3, 32), 0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(tight.started, 3);
  EXPECT_EQ(tight.retired, 3);
  EXPECT_EQ(tight.size(), 0u);
}

// One triangle on the last of `nodes`, with `roots` as the scene's.
Json triangle_document(Json nodes, Json roots) {
  // `nodes` is the function's own copy, so the caller's array stays as it was. It must not be
  // empty.
  nodes.back()["mesh"] = 0;
  // 36 bytes are three vertices of three four-byte floats. The buffer is embedded as a data URI,
  // so the same JSON serves as a .gltf and, with no binary chunk, as a .glb.
  return Json{{"asset", {{"version", "2.0"}}},
              {"scene", 0},
              {"scenes", {{{"nodes", roots}}}},
              {"nodes", nodes},
              {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
              {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                              {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}}},
              {"bufferViews", {{{"buffer", 0}, {"byteLength", 36}}}},
              {"buffers", {{{"byteLength", 36},
                            {"uri", "data:application/octet-stream;base64,"
                                    "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}}}}};
}

struct RefusedDocument {
  // A file name ending in .gltf; its stem also names the .glb, so stems must differ within one
  // list.
  const char* name;
  Json document;
  // The end of the error message after "glTF ", compared exactly.
  std::string fault;
};

// Each document, as a .gltf and as a .glb, gets an error reply naming its
// fault and no picture; the same worker then renders a cube.
void expect_refused_by_one_worker(const std::vector<RefusedDocument>& cases) {
  tw2::testing::TempDir dir;
  auto worker = std::make_unique<WorkerProcess>();
  ASSERT_EQ(worker->read_line(), R"({"ready":true})");
  int id = 0;
  for (const auto& c : cases) {
    const std::string text = c.document.dump();
    // The outer remainder turns a padding of 4 into 0: a text of 10 bytes gets (4 - 2) % 4 = 2
    // spaces, one of 12 gets none.
    const std::string glb_json = text + std::string((4 - text.size() % 4) % 4, ' ');
    std::string glb = "glTF";
    // Version, total length and JSON length. The 20 is the 12-byte file header plus the 8-byte
    // header of the single chunk.
    for (std::uint32_t v : {2u, static_cast<std::uint32_t>(20 + glb_json.size()),
                            static_cast<std::uint32_t>(glb_json.size())})
      glb.append(reinterpret_cast<const char*>(&v), 4);
    glb += "JSON" + glb_json;
    const fs::path glb_name = dir / (fs::path(c.name).stem().string() + ".glb");
    testing::write_bytes(dir / c.name, text);
    testing::write_bytes(glb_name, glb);
    for (const fs::path& src : {dir / c.name, glb_name}) {
      const fs::path out = dir / ("out" + std::to_string(++id) + ".png");
      worker->send(Json{{"id", id}, {"src", src.string()}, {"out", out.string()}, {"size", 64}}.dump());
      const std::string line = worker->read_line();
      const Json reply = Json::parse(line, nullptr, false);
      // The whole message is compared, so both forms of a document must report the same fault,
      // each under its own path.
      EXPECT_TRUE(reply.is_object() && reply["id"] == id && reply["ok"] == false &&
                  reply["error"] == "failed to load file: " + src.string() + ": glTF " + c.fault)
          << src << ": " << line;
      EXPECT_FALSE(fs::exists(out)) << src;
      // No object means that the worker died or timed out. The failure is already recorded, and a
      // new worker lets the remaining cases run.
      if (!reply.is_object()) {
        worker = std::make_unique<WorkerProcess>();
        ASSERT_EQ(worker->read_line(), R"({"ready":true})");
      }
    }
  }
  const float red[3] = {1, 0, 0};
  testing::write_glb(dir / "cube.glb", testing::cube_mesh(1.0f), red);
  worker->send(Json{{"id", ++id}, {"src", (dir / "cube.glb").string()}, {"out", (dir / "cube.png").string()}}.dump());
  const Json reply = Json::parse(worker->read_line(), nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply["ok"] == true) << reply.dump();
  EXPECT_TRUE(fs::exists(dir / "cube.png"));
}

// A node hierarchy that loops or runs tens of thousands of levels deep ended
// the worker on a stack overflow; one that shares a child or repeats a root
// kept it busy for minutes.
TEST(WorkerProcess, NodeHierarchiesThatAreNoTreesAreRefused) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  Json chain = Json::array(), doubled = Json::array(), fan = Json::array({{{"children", Json::array()}}});
  // Node i has node i + 1 as its child, 50001 nodes in one line once the childless last one is
  // added.
  for (int i = 0; i < 50000; ++i) chain.push_back({{"children", {i + 1}}});
  chain.push_back(Json::object());
  // Each node lists the next one twice, so 41 nodes give 2^40 paths to the last.
  for (int i = 0; i < 40; ++i) doubled.push_back({{"children", {i + 1, i + 1}}});
  doubled.push_back(Json::object());
  // One parent with 3000 children. With that root listed 20000 times below, a plain walk would
  // make 60 million child visits.
  for (int i = 1; i <= 3000; ++i) fan[0]["children"].push_back(i), fan.push_back(Json::object());
  // Each text names the place where the fault first shows. In the chain, nodes 0 to 4095 fill the
  // 4096 allowed levels, so node 4096 is the first one too deep.
  expect_refused_by_one_worker({
      {"loop.gltf", triangle_document({{{"children", {1}}}, {{"children", {0}}}}, {0}),
       "nodes[0]: node is its own ancestor"},
      {"own-child.gltf", triangle_document({{{"children", {0}}}}, {0}), "nodes[0]: node is its own ancestor"},
      {"deep.gltf", triangle_document(chain, {0}), "nodes[4096]: deeper than 4096 levels"},
      {"doubled.gltf", triangle_document(doubled, {0}), "nodes[0].children[1]: node 1 already has a parent"},
      {"repeated-root.gltf", triangle_document(fan, Json(std::vector<int>(20000, 0))),
       "scenes[0].nodes[1]: node 0 listed twice"},
  });
}

// An accessor counting more elements than its buffer view holds, or a view
// longer than its buffer, ended the worker on a read past the loaded data.
TEST(WorkerProcess, AccessorsPastTheirBuffersAreRefused) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  Json counted = triangle_document(Json::array({Json::object()}), {0});
  // At 12 bytes per element this claims 12,000,000,000 bytes of a 36-byte view, a product that
  // does not fit in 32 bits either.
  counted["accessors"][0]["count"] = 1000000000;
  Json long_view = triangle_document(Json::array({Json::object()}), {0});
  // 100,000,000 elements of 12 bytes exactly fill the enlarged view of 1,200,000,000 bytes. The
  // accessor therefore agrees with its view, and only the view against its 36-byte buffer is at
  // fault.
  long_view["accessors"][0]["count"] = 100000000;
  long_view["bufferViews"][0]["byteLength"] = 1200000000;
  expect_refused_by_one_worker({
      {"counted.gltf", counted, "accessors[0]: count 1000000000 runs past bufferViews[0]"},
      {"long-view.gltf", long_view, "bufferViews[0]: runs past buffers[0]"},
  });
}

// An index naming a vertex past its primitive's positions ended the worker
// on a read of the vertex it names.
TEST(WorkerProcess, IndicesPastTheirVerticesAreRefused) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  // The triangle's positions, then three indices of `component` after them.
  auto indexed = [](std::uint32_t component, int index_bytes, const char* data) {
    Json doc = triangle_document(Json::array({Json::object()}), {0});
    // Refers to the accessor appended on the next line, which becomes number 1 after the
    // positions.
    doc["meshes"][0]["primitives"][0]["indices"] = 1;
    doc["accessors"].push_back({{"bufferView", 1}, {"componentType", component}, {"count", 3}, {"type", "SCALAR"}});
    // The indices start right after the 36 bytes of positions. Three of them take 12 bytes as
    // 32-bit values and 6 as 16-bit ones, so `index_bytes` must fit `component`.
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", 36}, {"byteLength", index_bytes}});
    doc["buffers"][0]["byteLength"] = 36 + index_bytes;
    doc["buffers"][0]["uri"] = std::string("data:application/octet-stream;base64,") + data;
    return doc;
  };
  // One index lies far outside and one just past the end: with 3 vertices the valid indices are 0
  // to 2, so 3 is the smallest that must be refused.
  expect_refused_by_one_worker({
      {"far.gltf", indexed(5125, 12, "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAAAAAEAAAAAypo7"),
       "meshes[0].primitives[0]: index 1000000000 is past the 3 vertices"},
      {"one-past.gltf", indexed(5123, 6, "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAADAAEAAAA="),
       "meshes[0].primitives[0]: index 3 is past the 3 vertices"},
  });
}

// Files whose bytes do not match their name (empty, one byte, cut inside the
// header, another format, a header followed by garbage) get an error reply
// and no picture, for every kind the worker renders; a worker that dies or
// stops answering fails the row and a new one takes the next.
TEST(WorkerProcess, MisnamedOrBrokenFilesGetAnErrorAndNoPicture) {
  ASSERT_FALSE(worker_exe().empty()) << "TW_THUMB_WORKER_EXE names the worker";
  using namespace std::string_literals;
  tw2::testing::TempDir dir;
  const fs::path models = testing::assimp_models();
  // A model that is missing gives an empty string here, which the length check in the loop below
  // reports.
  auto sample = [&](const char* rel) { return testing::read_bytes(models / rel).substr(0, 64); };
  const std::string step = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\n";
  // The s suffix keeps the zero bytes inside the literal; made from a plain character pointer, the
  // string would end at the first of them.
  const std::string las = "LASF\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x02"s + std::string(38, '\0');
  const std::pair<const char*, std::string> kinds[] = {
      {"obj", sample("OBJ/WusonOBJ.obj")},
      {"fbx", sample("FBX/box.fbx")},
      {"glb", sample("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb")},
      {"gltf", sample("glTF2/BoxTextured-glTF/BoxTextured.gltf")},
      {"stl", sample("STL/Wuson.stl")},
      {"ply", sample("PLY/Wuson.ply")},
      {"3ds", sample("3DS/CameraRollAnim.3ds")},
      {"dae", sample("Collada/COLLADA.dae")},
      {"3mf", sample("3MF/box.3mf")},
      {"step", step},
      {"stp", step},
      {"iges", std::string(72, ' ') + "S      1\n"},
      {"abc", "Ogawa\xff\x00\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s},
      {"vdb", "\x20\x42\x44\x56\0\0\0\0\xdc\0\0\0\x06\0\0\0"s},
      {"las", las},
      {"laz", las},
      {"usda", "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n"},
      {"usdc", "PXR-USDC\0\x08\0\0\0\0\0\0\x58\0\0\0\0\0\0\0"s},
      {"skel", testing::one_region_skeleton("FF0000FF").dump()},
      {"c4d", "QC4DC4D6\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s},
  };
  std::string garbage(8192, '\0');
  unsigned state = 7;
  // A fixed seed gives the same garbage on every run, so a failing row can be repeated. The top
  // byte of each state is used.
  for (auto& c : garbage) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string zip = "PK\x03\x04\x14\0\0\0\x08\0\0\0!\0\x12\x34\x56\x78\0\x01\0\0\0\x02\0\0\x08\0\0\0"s;
  const std::string html =
      "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n";
  auto worker = std::make_unique<WorkerProcess>();
  ASSERT_EQ(worker->read_line(), R"({"ready":true})");
  int id = 0;
  for (const auto& [ext, header] : kinds) {
    // The cut row takes 16 bytes, so a shorter header would not really be cut.
    ASSERT_GE(header.size(), 16u) << ext << " (the assimp-testmodels package)";
    // The foreign content is a zip header, except for kinds whose own header begins with "PK";
    // those get an HTML page, since a zip would not be foreign to them.
    const std::pair<const char*, std::string> rows[] = {{"empty", ""},
                                                        {"one byte", header.substr(0, 1)},
                                                        {"cut header", header.substr(0, 16)},
                                                        {"another format", header.starts_with("PK") ? html : zip},
                                                        {"header and garbage", header + garbage}};
    for (const auto& [name, content] : rows) {
      const fs::path src = dir / ("model."s + ext);
      // The source name is used again for each row of a kind, but the output name is new each
      // time, so a picture found there can only come from this request.
      const fs::path out = dir / ("out" + std::to_string(++id) + ".png");
      testing::write_bytes(src, content);
      Json request = {{"id", id}, {"src", src.string()}, {"out", out.string()}, {"size", 64}};
      // The c4d rows name their kind in the request; the others send only the file name and its
      // contents.
      if (std::string_view(ext) == "c4d") request["kind"] = "cineware";
      worker->send(request.dump());
      const std::string line = worker->read_line();
      const Json reply = Json::parse(line, nullptr, false);
      // The wording differs between formats, so any error text will do as long as it is not empty.
      EXPECT_TRUE(reply.is_object() && reply["id"] == id && reply["ok"] == false && reply["error"].is_string() &&
                  !reply["error"].get<std::string>().empty())
          << "." << ext << " " << name << ": " << line;
      EXPECT_FALSE(fs::exists(out)) << "." << ext << " " << name;
      if (!reply.is_object()) {
        worker = std::make_unique<WorkerProcess>();
        ASSERT_EQ(worker->read_line(), R"({"ready":true})");
      }
    }
  }
  // Checks the worker that took the last row, which is the first one started if none had to be
  // replaced.
  EXPECT_EQ(worker->finish(), 0);
}

}  // namespace
}  // namespace tw2::thumb_worker
