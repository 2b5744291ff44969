// Merging two branches of a large tree: a base of --files files (default
// 100,000, 1,000 per folder), one side changing --changed files (default
// 1,000) and the other side --changed other files, plus --conflicts files
// (default 0) that both sides change in different lines. The engine's merge
// start (three-way step, verification, realization, staging and, without
// conflicts, the automatic commit) runs on a real instance whose working
// copy holds the target side; the baseline is `git merge` of the same
// history in a git repository. Each round puts both back on the target side
// outside the timing: the engine's anchors and the changed files, git's
// `reset --hard`. Prints both sides' wall and CPU time and the median ratio
// ours / git.
//
// --no_commit leaves the engine's clean merge staged (git still commits).
// With VOSSEL_PERF_CTL, a profile covers only the engine's merge call (see
// bench::perf_window). --log_lines prints the engine's information lines
// of each merge with the milliseconds since its start, to see its phases.
//
//   merge_bench [--rounds N] [--files N] [--changed N] [--conflicts N] [--no_commit] [--log_lines]

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "call_context.hpp"
#include "realize_test_trees.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace {

using namespace vossel;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using realize::test::Tree;
using realize::test::TreeEntry;

// The same ids serve the instance's creation, the keys of the branch records and the state
// builder, so all of them must keep using this one constant.
const repository::InstanceIds kIds{repository::RepositoryId{0x4d, 0x42}, repository::InstanceId{0x4d, 0x31}};
constexpr branch::BranchId kMain{0x4d, 0x41, 0x49, 0x4e};
constexpr branch::BranchId kFeature{0x46, 0x45, 0x41, 0x54};

// Turns a flat path map into the builder's tree, one entry for each folder and one for each file.
// Paths must have the form folder/file with a single slash: "d0/f7.txt" gives the keys "d0" and
// "d0/f7.txt", the second with the entry name "f7.txt". A deeper path would leave a slash inside
// the entry name.
Tree tree_of(const Files& files) {
  Tree t;
  for (const auto& [path, content] : files) {
    const auto slash = path.find('/');
    const std::string folder = path.substr(0, slash);
    // Runs again for each file of the folder and overwrites the entry with an equal one, so the
    // order of the files doesn't matter.
    t[folder] = TreeEntry{folder, true, {}, false, false};
    t[folder + "/" + path.substr(slash + 1)] = TreeEntry{path.substr(slash + 1), false, content, false, false};
  }
  return t;
}

// Integer division puts 1,000 files in a folder: 12345 becomes "d12/f12345.txt". The full index
// stays in the file name, so no two indexes share a path.
std::string path_of(int i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt"; }
std::string text_of(int i, const char* side) {
  std::string out;
  for (int line = 0; line < 8; ++line)
    out += std::string(line == 3 ? side : "line") + " " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
  return out;
}

// The engine's side of the benchmark: a working copy with its open repository. `work` must be set
// and the instance created before open(); `states` needs the store of the opened repository, and
// commit() needs `states`.
struct Instance {
  fs::path work;
  state::test::CallContext call;
  repository::SharedRepository repo;
  std::unique_ptr<realize::test::StateBuilder> states;

  // Takes the write token first and passes it to the open. An open that fails leaves `repo` null
  // and returns false. The end of main calls this again to time reopening.
  bool open() {
    // The closure is a temporary that lives until the end of this full expression, so its captures
    // stay valid while run() drives the coroutine. Keeping the awaitable and running it in a later
    // statement would leave them dangling. The other coroutine lambdas in this struct rely on the
    // same rule.
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      if (!opened) co_return nullptr;
      co_return *opened;
    }());
    return repo != nullptr;
  }
  // Built from `repo` on each call, so a handle made after a reopen uses the new stores. `repo`
  // must not be null here.
  branch::RepositoryHandle handle() const {
    branch::RepositoryHandle h;
    h.id = kIds.repository;
    h.access = repo->access;
    h.mutable_store = repo->record->stores.mutable_store;
    return h;
  }
  // Stores a tree as a revision and returns its hash, or a zero hash if building or storing fails.
  // No branch moves; point_at does that. `files` is the whole content of the revision, not a
  // difference from `parent`.
  state::Hash32 commit(const Files& files, const state::Hash32& parent, const branch::BranchId& branch,
                       std::uint64_t number) {
    return call.run([&]() -> asio::awaitable<state::Hash32> {
      auto built = co_await states->build(tree_of(files));
      if (!built) co_return state::Hash32{};
      std::vector<std::uint8_t> metadata;
      (void)store_handles::append_metadata_entry(metadata, "branch", branch, store_handles::MetadataValueType::Id);
      // The order matters: the header holds the metadata's digest, so the metadata is written
      // first, and the header must be filled in before store_state stores the state.
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      (*built)->update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(state::Hash32{});
      });
      auto stored = co_await state::store_state(**built, *repo->access);
      co_return stored.value_or(state::Hash32{});
    }());
  }
  // Writes the branch's name, and its stack if there is one, as a blob, then stores the blob's
  // address in the mutable store under a key derived from the repository and the branch. An empty
  // stack is left out, as for main; feature gets one point, the base revision on main.
  bool set_metadata(const branch::BranchId& id, std::vector<branch::BranchPoint> stack) {
    branch::MetadataBlock block;
    if (!branch::set_metadata_text(block, branch::kMetaName, id == kMain ? "main" : "feature")) return false;
    if (!stack.empty() && !branch::set_metadata_entry(block, branch::kMetaStack, branch::encode_branch_stack(stack),
                                                      branch::kMetadataRaw))
      return false;
    return call.run([&]() -> asio::awaitable<bool> {
      auto h = handle();
      auto address = co_await branch::write_branch_metadata_blob(h, block);
      if (!address) co_return false;
      const auto key = branch::derive_branch_record_key(branch::kBranchMetadataRecord, kIds.repository, id);
      mutable_store::Value32 v{};
      std::copy(address->begin(), address->end(), v.begin());
      co_return (co_await repo->record->stores.mutable_store->store(kIds.repository, key.hash, v,
                                                                    static_cast<std::uint32_t>(key.kind)))
          .has_value();
    }());
  }
  // Makes `revision` the latest of `branch`, passing along the head it has just read, or a zero
  // hash if there was none to read. Used both to set up the branches and to take main back before
  // each round, since a committed merge has moved it on.
  bool point_at(const state::Hash32& revision, const branch::BranchId& branch) {
    return call.run([&]() -> asio::awaitable<bool> {
      auto h = handle();
      auto head = co_await branch::load_branch_record(h, "branch-head", branch);
      if (!co_await branch::store_branch_latest(h, branch, head.value_or(state::Hash32{}), revision, true)) co_return false;
      // The working copy is on main, so moving another branch must leave the anchors alone.
      if (branch != kMain) co_return true;
      if (!co_await repository::store_current_anchor(*repo, revision)) co_return false;
      if (!co_await repository::store_current_anchor_branch(*repo, branch)) co_return false;
      // A round that ends with conflicts or with --no_commit leaves its merge staged; clearing the
      // staged anchor keeps the next round from starting on top of it.
      co_return (co_await repository::store_staged_anchor(*repo, state::Hash32{})).has_value();
    }());
  }
};

// Global because the log sink is a plain function and can't capture the start time. Set just
// before each logged merge.
std::chrono::steady_clock::time_point g_merge_started;

// The message is printed by its length, so it needs no terminating zero. Output goes to stderr,
// apart from the results on stdout.
void print_log_line(std::uint32_t, const char*, std::size_t, const char* message, std::size_t message_len) {
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_merge_started).count();
  std::fprintf(stderr, "%9.1f ms  %.*s\n", ms, static_cast<int>(message_len), message);
}

// Overwrites the listed files and leaves others in place. Binary mode keeps the line ends as they
// are, so the bytes on disk match the content given to the state builder. Stops at the first
// failure it sees, with earlier files already written.
bool write_files(const fs::path& root, const Files& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream out(root / path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds(argc, argv);
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto changed_flag = bench::take_flag(argc, argv, "changed");
  const auto conflicts_flag = bench::take_flag(argc, argv, "conflicts");
  const int files = files_flag ? std::atoi(files_flag->c_str()) : 100000;
  const int changed = changed_flag ? std::atoi(changed_flag->c_str()) : 1000;
  const int conflicts = conflicts_flag ? std::atoi(conflicts_flag->c_str()) : 0;
  // Leave the clean merge staged: the engine's side without its commit.
  const bool no_commit = bench::take_switch(argc, argv, "no_commit");
  const bool log_lines = bench::take_switch(argc, argv, "log_lines");
  // The index ranges below lie one after another: main's changes, feature's changes, then the
  // conflicts. With --changed 1000 and --conflicts 10 they end at 2010; with fewer files than
  // that, the loops would add files that the base doesn't have.
  if (files < 2 * changed + conflicts) {
    std::fprintf(stderr, "--files must hold both sides' changes\n");
    return 1;
  }

  const fs::path root = bench::make_work_dir("merge_bench");
  if (root.empty()) return 1;
  Files base, target, source;
  for (int i = 0; i < files; ++i) base[path_of(i)] = text_of(i, "line");
  target = base;
  source = base;
  Files target_changes;  // what a round writes back
  for (int i = 0; i < changed; ++i) target[path_of(i)] = text_of(i, "main");
  for (int i = changed; i < 2 * changed; ++i) source[path_of(i)] = text_of(i, "feature");
  for (int i = 2 * changed; i < 2 * changed + conflicts; ++i) {
    target[path_of(i)] = text_of(i, "main");
    source[path_of(i)] = text_of(i, "feature");
  }
  // Starts at `changed` because the target's own changes are already in the working copy and the
  // source leaves them alone. Only the source's files and the conflicting ones can be altered by a
  // merge, so only these are put back, with the target's content.
  for (int i = changed; i < 2 * changed + conflicts; ++i) target_changes[path_of(i)] = target[path_of(i)];

  Instance engine;
  engine.work = root / "engine";
  if (!engine.call.run(repository::create_repository_instance(engine.work, kIds)) || !engine.open()) {
    std::fprintf(stderr, "creating the instance failed\n");
    return 1;
  }
  engine.states = std::make_unique<realize::test::StateBuilder>(engine.repo->record->stores.immutable,
                                                                kIds.repository, kIds.repository);
  // The base comes first because both sides name it as their parent. The two sides are siblings,
  // so both have revision number 2.
  const auto base_id = engine.commit(base, {}, kMain, 1);
  const auto target_id = engine.commit(target, base_id, kMain, 2);
  const auto source_id = engine.commit(source, base_id, kFeature, 2);
  if (!engine.set_metadata(kMain, {}) || !engine.set_metadata(kFeature, {{base_id, kMain}}) ||
      !engine.point_at(source_id, kFeature) || !engine.point_at(target_id, kMain) || !write_files(engine.work, target)) {
    std::fprintf(stderr, "preparing the instance failed\n");
    return 1;
  }

  const fs::path git = root / "git";
  const std::string g = git.string();
  // git's report of each conflict would flood the benchmark's own output.
  const int quiet = ::open("/dev/null", O_WRONLY);
  // The identity is given on the command line so that commits work without any git configuration
  // on the machine.
  auto git_cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", g, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"});
    return bench::run_tool(args, quiet);
  };
  fs::create_directories(git);
  // Builds the same history as the engine's: base, then feature and main each one commit ahead of
  // it. `commit -a` is enough for the sides because they change tracked files only. The tag keeps
  // the target commit reachable by name after a merge has moved main, and gc.auto 0 keeps
  // automatic collection out of the timed merges.
  bool git_ok = git_cmd({"init", "-q", "-b", "main"}) == 0 && git_cmd({"config", "gc.auto", "0"}) == 0 &&
                write_files(git, base) && git_cmd({"add", "-A"}) == 0 && git_cmd({"commit", "-q", "-m", "base"}) == 0 &&
                git_cmd({"checkout", "-q", "-b", "feature"}) == 0 && write_files(git, source) &&
                git_cmd({"commit", "-q", "-am", "feature"}) == 0 && git_cmd({"checkout", "-q", "main"}) == 0 &&
                write_files(git, target) && git_cmd({"commit", "-q", "-am", "main"}) == 0 &&
                git_cmd({"tag", "target"}) == 0;
  if (!git_ok) {
    std::fprintf(stderr, "making the git repository failed\n");
    return 1;
  }
  std::printf("%d files, %d changed on each side, %d conflicts\n", files, changed, conflicts);
  bench::print_machine_load("before");

  auto ours = [&] {
    engine.point_at(target_id, kMain);
    for (const auto& [path, content] : target_changes) {
      // Files with these suffixes beside a conflicting file aren't part of the target. fs::remove
      // merely returns false for a missing path, so rounds without them pass too.
      for (const char* suffix : {"~mine", "~theirs", "~base"}) fs::remove(engine.work / (path + suffix));
    }
    write_files(engine.work, target_changes);
    return bench::time_in_process([&] {
      merge_start::MergeRequest request;
      request.source_branch = kFeature;
      request.message = "merge feature";
      request.no_commit = no_commit;
      // Logging is switched on after the reset and off again after the merge, so the lines and
      // their times belong to this merge alone.
      if (log_lines) {
        g_merge_started = std::chrono::steady_clock::now();
        base::install_vossel_log_sink(print_log_line);
        base::set_max_log_level(base::kLogInfo);
      }
      bench::perf_window(true);
      auto merged = engine.call.run(merge_start::run_merge_start(engine.repo, std::move(request)));
      bench::perf_window(false);
      if (log_lines) {
        // 14 is the length of the text, which the printer takes as its limit.
        print_log_line(0, "", 0, "merge returned", 14);
        base::set_max_log_level(base::kLogOff);
      }
      if (!merged) std::fprintf(stderr, "merge: %s\n", merged.error().display().c_str());
      // A round counts only if the outcome fits the input: a merge that reports conflicts without
      // --conflicts fails, and so does one that reports none with it.
      return merged.has_value() && merged->conflicts == (conflicts > 0);
    });
  };
  auto theirs = [&] {
    git_cmd({"reset", "-q", "--hard", "target"});
    bench::Run run;
    const auto start = std::chrono::steady_clock::now();
    // git runs as a child process, so its CPU time is the growth of the children's total. Sampling
    // after the reset keeps the reset out of the difference.
    const auto cpu_start = bench::cpu_seconds(RUSAGE_CHILDREN);
    const int status = git_cmd({"merge", "-q", "--no-edit", "feature"});
    const auto cpu_end = bench::cpu_seconds(RUSAGE_CHILDREN);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.user = cpu_end.user - cpu_start.user;
    run.system = cpu_end.system - cpu_start.system;
    // git merge exits with a non-zero status on conflicts, so with --conflicts that is the
    // expected result.
    run.ok = (status == 0) == (conflicts == 0);
    if (conflicts > 0) git_cmd({"merge", "--abort"});
    return run;
  };
  const auto pairs = bench::alternate(rounds, ours, theirs);
  bench::report_pairs(std::to_string(files), conflicts ? "merge+conf" : "merge", pairs, false);
  // What an engine call adds around the merge, timed apart (the rounds reuse
  // one open repository): the end of a call (its flush) and the open.
  std::vector<double> closes, opens;
  // Each pass ends the call on the open repository and opens it again, the first pass with the one
  // the rounds used. A failure stops the loop before either list grows, so both medians cover the
  // same passes.
  for (int i = 0; i < 5 && engine.repo; ++i) {
    const auto closed = bench::time_in_process([&] {
      return engine.call.run(repository::enter_repository_call_scope(std::move(engine.repo))).has_value();
    });
    const auto opened = bench::time_in_process([&] { return engine.open(); });
    if (!closed.ok || !opened.ok) break;
    closes.push_back(closed.wall * 1000);
    opens.push_back(opened.wall * 1000);
  }
  if (!opens.empty())
    std::printf("repository open %.1f ms, end of call %.1f ms (medians of %zu)\n", bench::median(opens),
                bench::median(closes), opens.size());
  // Ends the last call while the instance's folder still exists; the folder is removed next.
  if (engine.repo) (void)engine.call.run(repository::enter_repository_call_scope(std::move(engine.repo)));
  bench::remove_work_dir(root);
  return 0;
}
