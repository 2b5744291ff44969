// The timeline's first page and the changed files' line statistics, as the
// timeline commands read them, on generated repositories:
//  - a 10,000-commit history with a merge every tenth commit: the first page
//    of 200 commits with local/remote marks and tags (target: under 100 ms);
//  - a working copy with 10,000 changed files: the line statistics against
//    HEAD, against `git diff --numstat HEAD` run by hand (target: within 1.2x),
//    both as the library reads them and through the command
//    `get_changed_line_stats` with its JSON reply; and the command
//    `get_changed_file_entries` (the changed-file entries, first load of the
//    changes tree included) beside them. Wall and CPU time (the process's and
//    its git children's), median of the per-round ratios.
// The histories are written with `git fast-import` into temporary folders
// removed at exit. Reports medians over rounds (default 7).

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw2::git;

// Main's own commits, the first one included. With c running from 1 to 9999, 999 of them are
// merges, and each brings one side commit, so the repository holds 10,999 commits.
constexpr int kCommits = 10000;
constexpr int kChangedFiles = 10000;

// The data line gives the length in bytes, and fast-import reads exactly that many, so it must
// come from the message itself. Adding the mark to the time puts commits one second apart in mark
// order, which makes a child later than its parents.
std::string commit_header(const std::string& ref, int mark, const std::string& message) {
  return "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <bench@example.com> " +
         std::to_string(1700000000 + mark) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
}
// In the fast-import format, file lines come after a commit's from and merge lines, so callers
// append this last. The size counts the content's own newline: "0\n" is written as data 2.
std::string inline_file(const std::string& path, const std::string& content) {
  return "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
}

// Main gets every commit; every tenth is a merge of a one-commit side branch.
std::string history_stream() {
  // Marks rise by one per commit, and last_main holds the mark of main's tip, the parent of
  // whatever comes next. Commits up to c = 9 take marks 1 to 10; at c = 10 the side commit is 11
  // and the merge is 12, both starting from 10.
  std::string s;
  int mark = 1;
  s += commit_header("refs/heads/main", mark, "start");
  s += inline_file("file0.txt", "0\n");
  int last_main = mark++;
  for (int c = 1; c < kCommits; ++c) {
    if (c % 10 == 0) {
      const int side = mark++;
      // One branch name serves all side commits. The previous side tip is already merged into
      // last_main, so each new one moves the branch forward.
      s += commit_header("refs/heads/side", side, "side " + std::to_string(c));
      s += "from :" + std::to_string(last_main) + "\n" + inline_file("side" + std::to_string(c) + ".txt", "s\n");
      const int merge = mark++;
      s += commit_header("refs/heads/main", merge, "merge " + std::to_string(c));
      // With no file lines of its own, the merge keeps the tree of its first parent, so the side
      // files stay out of main's tree.
      s += "from :" + std::to_string(last_main) + "\nmerge :" + std::to_string(side) + "\n";
      last_main = merge;
    } else {
      const int m = mark++;
      s += commit_header("refs/heads/main", m, "change " + std::to_string(c));
      // Names repeat after 500 commits, but the content is the commit number, so each commit
      // really changes something: c = 501 rewrites file1.txt from "1" to "501".
      s += "from :" + std::to_string(last_main) + "\n" + inline_file("file" + std::to_string(c % 500) + ".txt",
                                                                    std::to_string(c) + "\n");
      last_main = m;
    }
  }
  return s;
}

std::string files_stream() {
  std::string s = commit_header("refs/heads/main", 1, "files");
  // A hundred files per folder: i = 1234 becomes dir12/f1234.txt. The loop in main that edits the
  // files builds the same paths and must stay in step with this one.
  for (int i = 0; i < kChangedFiles; ++i)
    s += inline_file("dir" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", "a\nb\nc\n");
  return s;
}

// A generated repository that lives as long as the object. The constructor creates, imports and
// checks out, and throws at the first step that reports an error.
struct Repo {
  fs::path root;
  GitRunnerHandles handles;
  explicit Repo(const std::string& name, const std::string& stream) {
    root = bench::make_work_dir(name.c_str());
    if (root.empty()) throw std::runtime_error("no work folder");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    // The variables above keep the machine's system and global Git settings out of the runs, so
    // they are set before any git process starts.
    auto config = discover_git_runner_config();
    if (!config) throw std::runtime_error("git not found");
    handles = GitRunnerHandles::create(std::make_shared<const GitRunnerConfig>(std::move(*config)));
    git({"init", "-q", "-b", "main"});
    GitCommand import = new_git_command(handles, root);
    import.args = {"fast-import", "--quiet"};
    if (!run_git_command_with_stdin(std::move(import), tw2::vcs::CancellationToken(), stream))
      throw std::runtime_error("fast-import failed");
    // fast-import writes objects and branches but neither index nor working files. Without this
    // checkout the files would count as deleted against HEAD.
    git({"checkout", "-q", "-f", "main"});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  GitOutput git(std::vector<std::string> args) const {
    GitCommand c = new_git_command(handles, root);
    c.args = std::move(args);
    auto out = run_git_command(std::move(c), tw2::vcs::CancellationToken());
    if (!out) throw std::runtime_error("git failed: " + out.error().display());
    return std::move(*out);
  }
};

// One open Git project whose root repository is the bench's.
class BenchRepos final : public tw2::operations::ProjectRepos {
 public:
  // Filled in by main, which also swaps its git service between rounds. Callers get a copy, so a
  // swap reaches only handles resolved afterwards.
  tw2::operations::RepoHandle handle;
  std::expected<tw2::operations::RepoHandle, tw2::commands::CommandError> resolve_project_repo(
      const std::string& project_id, const std::optional<std::string>&) override {
    if (project_id != handle.project_id) return std::unexpected(tw2::commands::CommandError("project is not open"));
    return handle;
  }
  void reconcile_submodules_after_write(const tw2::operations::RepoHandle&) override {}
  void refresh_project_submodule_repos(const tw2::operations::RepoHandle&) override {}
  void refresh_scope_repos(const tw2::operations::RepoHandle&, const std::vector<std::string>&) override {}
};

// The process's own CPU and that of its finished children, together.
double cpu_all() {
  // Meant to be read twice and subtracted. A child's time is added when it is waited for, so a git
  // process counts in the interval in which it is reaped.
  return bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total();
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Zero and negative values become 1, so the medians have at least one sample.
  const int rounds = std::max(1, std::stoi(bench::take_flag(argc, argv, "rounds").value_or("7")));
  bool unexpected = false;
  {
    Repo repo("tw2_timeline_page", history_stream());
    // One service answers all page rounds, unlike the changed-file entries below, which get a new
    // one each round.
    tw2::git_service::GitRepoService service(repo.root, repo.handles);
    std::vector<double> page, page_cpu;
    for (int r = 0; r < rounds; ++r) {
      const double c0 = cpu_all();
      page.push_back(seconds([&] {
        auto commits = tw2::git_service::load_history_page(service, 0, 200);
        unexpected |= !commits || commits->size() != 200;
      }));
      page_cpu.push_back(cpu_all() - c0);
    }
    std::printf("timeline first page of 200 of %d commits with merges: median %.1f ms (CPU %.1f ms; target < 100 ms)\n",
                kCommits, bench::median(page) * 1000, bench::median(page_cpu) * 1000);
  }
  {
    Repo repo("tw2_line_stats", files_stream());
    // Turning a, b, c into a, B, c, d gives two added lines and one deleted per file. The size
    // also grows from 6 to 8 bytes.
    for (int i = 0; i < kChangedFiles; ++i)
      std::ofstream(repo.root / ("dir" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt")) << "a\nB\nc\nd\n";
    std::vector<double> ours, plain, ratio;
    for (int r = 0; r < rounds; ++r) {
      NumstatQuery query;
      query.rev = "HEAD";
      auto run_ours = [&] {
        auto stats = diff_numstat(repo.handles, repo.root, query);
        unexpected |= !stats || stats->size() != static_cast<std::size_t>(kChangedFiles);
      };
      auto run_plain = [&] { repo.git({"diff", "--numstat", "HEAD"}); };
      double a, b;
      // The side that runs first alternates, so neither gains steadily from caches the other has
      // warmed. The comma operator fixes the order within a round.
      if (r % 2) a = seconds(run_ours), b = seconds(run_plain);
      else b = seconds(run_plain), a = seconds(run_ours);
      // Ratios are taken within a round, where both sides met similar conditions. For times 12/10,
      // 20/25 and 33/30 the ratios are 1.2, 0.8 and 1.1, median 1.1, while dividing the medians
      // would give 20/25 = 0.8.
      ours.push_back(a), plain.push_back(b), ratio.push_back(a / b);
    }
    std::printf("line statistics of %d changed files: ours %.1f ms, git diff --numstat %.1f ms, ratio %.2f (target <= 1.2)\n",
                kChangedFiles, bench::median(ours) * 1000, bench::median(plain) * 1000, bench::median(ratio));

    // The same through the commands, as the front end calls them.
    tw2::commands::testing::CommandHarness h;
    auto repos = std::make_shared<BenchRepos>();
    repos->handle.git = std::make_shared<tw2::git_service::GitRepoService>(repo.root, repo.handles);
    // Must equal the projectId sent in args, since resolve_project_repo refuses any other id.
    repos->handle.project_id = "00000000-0000-4000-8000-000000000001";
    repos->handle.project_name = "Bench";
    auto ops = std::make_shared<tw2::operations::OperationEnv>();
    ops->registry = h.operations;
    ops->repos = repos;
    ops->data_dir = h.context.data_dir;
    ops->user_settings_dir = h.context.data_dir;
    auto timeline = std::make_shared<tw2::commands::timeline::TimelineEnv>();
    timeline->ops = ops;
    tw2::commands::timeline::install_timeline_commands(h.dispatcher(), timeline);
    const nlohmann::json args = {{"projectId", repos->handle.project_id}};
    std::vector<double> cmd_wall, cmd_cpu, git_wall, git_cpu, wall_ratio, cpu_ratio, entries_wall, entries_cpu;
    for (int r = 0; r < rounds; ++r) {
      auto command = [&] {
        const double c0 = cpu_all();
        const double w = seconds([&] {
          auto reply = h.call("get_changed_line_stats", args);
          // The reply is tested before its value is read. One entry per changed file is expected,
          // so a short answer cannot pass as a fast one.
          unexpected |= !reply.ok || reply.value.size() != static_cast<std::size_t>(kChangedFiles);
        });
        return std::pair{w, cpu_all() - c0};
      };
      auto by_hand = [&] {
        const double c0 = cpu_all();
        const double w = seconds([&] { repo.git({"diff", "--numstat", "HEAD"}); });
        return std::pair{w, cpu_all() - c0};
      };
      std::pair<double, double> a, b;
      if (r % 2) a = command(), b = by_hand();
      else b = by_hand(), a = command();
      cmd_wall.push_back(a.first), cmd_cpu.push_back(a.second), git_wall.push_back(b.first), git_cpu.push_back(b.second);
      wall_ratio.push_back(a.first / b.first), cpu_ratio.push_back(a.second / b.second);
      // The changed-file entries: the changes tree loaded afresh each round.
      repos->handle.git = std::make_shared<tw2::git_service::GitRepoService>(repo.root, repo.handles);
      // Read after the new service is built, so its construction is left out of the figures. That
      // service stays in the handle and is also the one there for the next round's line
      // statistics.
      const double c0 = cpu_all();
      entries_wall.push_back(seconds([&] {
        // The limit equals the number of changed files, so the reply is not cut to a smaller page.
        // A missing total_count reads as 0 and counts as unexpected.
        auto reply = h.call("get_changed_file_entries", {{"projectId", repos->handle.project_id}, {"limit", kChangedFiles}});
        unexpected |= !reply.ok || reply.value.value("total_count", 0) != kChangedFiles;
      }));
      entries_cpu.push_back(cpu_all() - c0);
    }
    std::printf("get_changed_line_stats of %d changed files: %.1f ms (CPU %.1f ms), git diff --numstat %.1f ms "
                "(CPU %.1f ms), ratio %.2f (CPU %.2f) (target <= 1.2)\n",
                kChangedFiles, bench::median(cmd_wall) * 1000, bench::median(cmd_cpu) * 1000,
                bench::median(git_wall) * 1000, bench::median(git_cpu) * 1000, bench::median(wall_ratio),
                bench::median(cpu_ratio));
    // The last figure divides one median by another, unlike the per-round ratios printed above,
    // because the entries are timed on their own after each pair.
    std::printf("get_changed_file_entries of %d changed files, changes tree loaded: %.1f ms (CPU %.1f ms), "
                "%.2f of git diff --numstat\n",
                kChangedFiles, bench::median(entries_wall) * 1000, bench::median(entries_cpu) * 1000,
                bench::median(entries_wall) / bench::median(git_wall));
    // Done while the repository still exists. At the end of the block, locals go in reverse order,
    // so the harness and the environments are destroyed before Repo removes its folder.
    h.join();
  }
  // Wrong results from any round fail the run only here, after the figures are printed. A missed
  // target does not change the exit code.
  if (unexpected) {
    std::fprintf(stderr, "unexpected results\n");
    return 1;
  }
  return 0;
}
