// The main road of a Vossel project measured through the commands, as the
// window's pages send them:
//   submit   "vossel_submit" of N new 1 MiB files (half random, half text) in
//            a project on the loopback host, to its reply (commit and push
//            done), against `git add -A && git commit && git push` with
//            git-lfs to a file:// remote;
//   bigcommit "commit" of N new 1 MiB files in a local project (no server),
//            against `git add -A && git commit` with git-lfs tracking them;
//   commit   "commit" of one changed file among M in a local project (no
//            server), against `git commit -a` of one changed file;
//   open     "open_project" and the first "get_changed_file_tree" of a
//            project of T files with one changed, against `git status`.
//
//   vossel_commands_bench [--files=N (64; full size 1024)] [--small=M (1000)]
//                         [--tree=T (10000; full size 100000)] [--rounds=R]
//                         [--only=submit|bigcommit|commit|open] [--cold]
//
// The back end keeps a working copy's stores open for a short delay after
// each of its calls (tw2/vossel/store_retention.hpp). The open rounds wait
// that delay out first, so each opens the stores afresh; with --cold the
// commit rounds do too (without it they follow one another as a user's
// quick commits would).
//
// Ratios above 1 mean the program is slower. The program's CPU is this
// process's (the host's is not counted); git's is that of its processes.

#include <cstdio>
#include <memory>
#include <thread>

#include "bench_support.hpp"
#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/commands/timeline/submodules.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/store_retention.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "vossel/host/host_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const json kAllFiles = {{"mode", "all"}, {"excluded", json::array()}};

// Until the stores the previous round's calls kept open have been let go.
void wait_out_store_retention() {
  std::this_thread::sleep_for(tw2::vossel::kFlowStoreRetention + std::chrono::milliseconds(500));
}

// The program's command layer with the Vossel bridge, as the window installs it.
struct Program {
  tw2::vossel_bridge::VosselBridge bridge = tw2::vossel_bridge::make_vossel_bridge();
  tw2::commands::testing::CommandHarness h;
  std::shared_ptr<tw2::commands::vcs::VcsCommandEnv> vcs;

  Program() {
    h.context.vossel = bridge.backend;
    tw2::commands::install_project_commands(h.dispatcher(), h.context);
    vcs = tw2::commands::vcs::make_vcs_command_env(h.context, h.operations, bridge.side);
    tw2::commands::vcs::install_vcs_commands(h.dispatcher(), vcs);
    auto timeline = std::make_shared<tw2::commands::timeline::TimelineEnv>();
    timeline->ops = vcs->operations;
    timeline->vossel = bridge.timeline;
    timeline->db = h.context.db;
    timeline->row_cache = std::make_shared<tw2::commands::timeline::RepoRowCache>();
    tw2::commands::timeline::install_timeline_commands(h.dispatcher(), timeline);
  }
  ~Program() { h.join(); }

  // Creates and opens a Vossel project; its id, empty on failure.
  std::string create(json args) {
    args["vcs"] = "vossel";
    auto created = h.call("create_project", args);
    if (!created.ok) {
      std::fprintf(stderr, "create_project: %s\n", created.value.dump().c_str());
      return {};
    }
    const std::string id = created.value.value("id", std::string());
    if (!h.call("open_project", {{"projectId", id}}).ok) return {};
    return id;
  }
  bool ok(std::string_view command, json args) {
    auto reply = h.call(command, std::move(args));
    if (!reply.ok) std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(), reply.value.dump().c_str());
    return reply.ok;
  }
};

// The program's side, with a profiler's window (VOSSEL_PERF_CTL) open around it.
// Seconds this process's threads ran and waited runnable for a processor
// (/proc/self/task/*/schedstat): on a shared machine the wait tells how much
// of a side's wall time other load took, which the load average does not.
struct SchedTotals {
  double run = 0;
  double wait = 0;
};

SchedTotals sched_totals() {
  SchedTotals totals;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) {
      totals.run += static_cast<double>(run) / 1e9;
      totals.wait += static_cast<double>(wait) / 1e9;
    }
    std::fclose(f);
  }
  return totals;
}

// The program's side, with a profiler's window (VOSSEL_PERF_CTL) open around
// it; prints how long its threads waited for a processor.
template <class Program>
bench::Run time_program(Program& program_side) {
  bench::perf_window(true);
  const SchedTotals before = sched_totals();
  bench::Run run = bench::time_in_process(program_side);
  const SchedTotals after = sched_totals();
  bench::perf_window(false);
  std::fprintf(stderr, "  program: wall %.2f s, threads ran %.2f s and waited %.2f s for a processor\n", run.wall,
               after.run - before.run, after.wait - before.wait);
  return run;
}

// One round of both sides, the program's first in even rounds: neither always
// meets the other's warm caches. Each side starts from an idle device: a
// `sync` outside the timing writes back what the set-up and the other side
// left, so neither pays for the other's write-back inside its own file syncs.
template <class Program, class Git>
bench::Pair timed_in_turn(int round, Program& program_side, Git& git_side) {
  bench::Pair pair;
  if (round % 2 == 0) {
    ::sync();
    pair.engine = time_program(program_side);
    ::sync();
    pair.baseline = bench::time_children(git_side);
  } else {
    ::sync();
    pair.baseline = bench::time_children(git_side);
    ::sync();
    pair.engine = time_program(program_side);
  }
  return pair;
}

struct File {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<File> make_big_files(int files) {
  std::vector<File> tree;
  for (int i = 0; i < files; ++i) {
    tree.push_back(File{"assets/f" + std::to_string(i) + (i % 2 == 0 ? ".bin" : ".txt"), bench::make_marked_input(i)});
  }
  return tree;
}

bool write_small_files(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = "file " + std::to_string(i) + "\n";
    const fs::path file = root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    if (!bench::write_whole_file(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
      return false;
  }
  return true;
}

bool touch_one(const fs::path& root, int round) {
  const std::string text = "changed in round " + std::to_string(round) + "\n";
  return bench::write_whole_file(root / "d7" / "f7.txt",
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool git_repo_with_remote(const fs::path& wc, const fs::path& remote) {
  fs::create_directories(wc);
  return bench::git(wc.parent_path(), {"init", "-q", "--bare", remote.string()}) && bench::git(wc, {"init", "-q"}) &&
         bench::git(wc, {"lfs", "track", "*.bin", "*.txt"}) &&
         bench::git(wc, {"remote", "add", "origin", "file://" + remote.string()});
}

std::vector<bench::Pair> submit_pairs(const fs::path& work, int files, int rounds) {
  const auto tree = make_big_files(files);
  std::vector<bench::Pair> pairs;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = work / ("submit" + std::to_string(round));
    fs::create_directories(dir / "host");
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, dir / "host");
    Program program;
    const fs::path project = dir / "vossel";
    const std::string id = program.create({{"name", "Bench"}, {"path", project.string()}, {"serverUrl", host.grpc_url()}});
    const fs::path wc = dir / "git";
    if (id.empty() || !git_repo_with_remote(wc, dir / "remote.git")) return {};
    for (const auto& f : tree) {
      fs::create_directories((project / f.name).parent_path());
      fs::create_directories((wc / f.name).parent_path());
      if (!bench::write_whole_file(project / f.name, f.bytes) || !bench::write_whole_file(wc / f.name, f.bytes)) return {};
    }
    bench::warm_page_cache(project);
    bench::warm_page_cache(wc);
    auto program_side = [&] {
      return program.ok("vossel_submit", {{"projectId", id},
                                          {"message", "assets"},
                                          {"selection", kAllFiles},
                                          {"ignoreAccept", json::array()},
                                          {"ignoreDecline", json::array()}});
    };
    auto git_side = [&] {
      return bench::git(wc, {"add", "-A"}) && bench::git(wc, {"commit", "-q", "-m", "assets"}) &&
             bench::git(wc, {"push", "-q", "origin", "main"});
    };
    pairs.push_back(timed_in_turn(round, program_side, git_side));
    host.stop();
  }
  return pairs;
}

std::vector<bench::Pair> big_commit_pairs(const fs::path& work, int files, int rounds) {
  const auto tree = make_big_files(files);
  std::vector<bench::Pair> pairs;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = work / ("bigcommit" + std::to_string(round));
    Program program;
    const fs::path project = dir / "vossel";
    const std::string id = program.create({{"name", "Bench"}, {"path", project.string()}});
    const fs::path wc = dir / "git";
    fs::create_directories(wc);
    if (id.empty() || !bench::git(wc, {"init", "-q"}) || !bench::git(wc, {"lfs", "track", "*.bin", "*.txt"}))
      return {};
    for (const auto& f : tree) {
      fs::create_directories((project / f.name).parent_path());
      fs::create_directories((wc / f.name).parent_path());
      if (!bench::write_whole_file(project / f.name, f.bytes) || !bench::write_whole_file(wc / f.name, f.bytes)) return {};
    }
    bench::warm_page_cache(project);
    bench::warm_page_cache(wc);
    auto program_side = [&] {
      return program.ok("commit", {{"projectId", id}, {"message", "assets"}, {"selection", kAllFiles}});
    };
    auto git_side = [&] { return bench::git(wc, {"add", "-A"}) && bench::git(wc, {"commit", "-q", "-m", "assets"}); };
    pairs.push_back(timed_in_turn(round, program_side, git_side));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return pairs;
}

// A local project and a git repository of the same `count` files, each
// with one commit of them all.
struct SmallPair {
  Program program;
  std::string id;
  fs::path project, wc;
};

bool make_small_pair(SmallPair& p, const fs::path& dir, int count) {
  p.project = dir / "vossel";
  p.wc = dir / "git";
  p.id = p.program.create({{"name", "Local"}, {"path", p.project.string()}});
  fs::create_directories(p.wc);
  if (p.id.empty() || !write_small_files(p.project, count) || !write_small_files(p.wc, count)) return false;
  return p.program.ok("commit", {{"projectId", p.id}, {"message", "all"}, {"selection", kAllFiles}}) &&
         bench::git(p.wc, {"init", "-q"}) && bench::git(p.wc, {"add", "-A"}) &&
         bench::git(p.wc, {"commit", "-q", "-m", "all"});
}

std::vector<bench::Pair> commit_pairs(const fs::path& work, int count, int rounds, bool cold) {
  SmallPair p;
  if (!make_small_pair(p, work / "commit", count)) return {};
  std::vector<bench::Pair> pairs;
  for (int round = 0; round < rounds; ++round) {
    if (!touch_one(p.project, round) || !touch_one(p.wc, round)) return {};
    if (cold) wait_out_store_retention();
    auto program_side = [&] {
      return p.program.ok("commit", {{"projectId", p.id}, {"message", "one"}, {"selection", kAllFiles}});
    };
    auto git_side = [&] { return bench::git(p.wc, {"commit", "-q", "-a", "-m", "one"}); };
    pairs.push_back(timed_in_turn(round, program_side, git_side));
  }
  return pairs;
}

std::vector<bench::Pair> open_pairs(const fs::path& work, int count, int rounds) {
  const fs::path dir = work / "open";
  fs::path project, wc;
  {
    SmallPair p;
    if (!make_small_pair(p, dir, count)) return {};
    project = p.project;
    wc = p.wc;
  }
  if (!touch_one(project, 0) || !touch_one(wc, 0)) return {};
  std::vector<bench::Pair> pairs;
  for (int round = 0; round < rounds; ++round) {
    // A program that has not opened the project yet: its own command layer
    // with the folder registered again.
    Program program;
    auto created = program.h.call("create_project", {{"name", "Open"}, {"path", project.string()}, {"vcs", "vossel"}});
    if (!created.ok) {
      std::fprintf(stderr, "create_project on the existing folder: %s\n", created.value.dump().c_str());
      return {};
    }
    const std::string id = created.value.value("id", std::string());
    wait_out_store_retention();
    auto program_side = [&] {
      return program.ok("open_project", {{"projectId", id}}) &&
             program.ok("get_changed_file_tree", {{"projectId", id}, {"folderPath", ""}});
    };
    auto git_side = [&] { return bench::git(wc, {"status", "--porcelain"}); };
    pairs.push_back(timed_in_turn(round, program_side, git_side));
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("64"));
  const int small = std::stoi(bench::take_flag(argc, argv, "small").value_or("1000"));
  const int tree = std::stoi(bench::take_flag(argc, argv, "tree").value_or("10000"));
  const int rounds = bench::take_rounds(argc, argv);
  const std::string only = bench::take_flag(argc, argv, "only").value_or("");
  auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
  const bool cold = bench::take_switch(argc, argv, "cold");
  const fs::path work = bench::make_work_dir("tw2-vossel-commands-bench");
  if (work.empty()) return 1;
  bench::use_git_lfs_config(work);
  ::setenv("VOSSEL_GLOBAL_PATH", (work / "global").c_str(), 1);
  // The machine may have no network interface but loopback.
  tw2::vossel::set_machine_offline_for_testing(false);
  bench::print_machine_load("before");
  int status = 0;
  auto report = [&](const std::string& input, const std::string& name, const std::vector<bench::Pair>& pairs) {
    if (pairs.empty()) {
      std::fprintf(stderr, "%s: a run failed\n", name.c_str());
      status = 1;
      return;
    }
    bench::report_pairs(input, name, pairs, false);
  };
  if (wanted("submit"))
    report(std::to_string(files) + " x 1 MiB", "submit (commit + push) vs git-lfs add/commit/push",
           submit_pairs(work, files, rounds));
  if (wanted("bigcommit"))
    report(std::to_string(files) + " x 1 MiB", "commit (local project) vs git-lfs add/commit",
           big_commit_pairs(work, files, rounds));
  if (wanted("commit"))
    report(std::to_string(small) + " files",
           std::string("commit of one changed file") + (cold ? " (stores closed)" : "") + " vs git commit -a",
           commit_pairs(work, small, rounds, cold));
  if (wanted("open"))
    report(std::to_string(tree) + " files", "open + first changes tree vs git status", open_pairs(work, tree, rounds));
  bench::print_machine_load("after");
  // A git that gc-es in the background may still be moving its files.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ec && !fs::exists(work, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return status;
}
