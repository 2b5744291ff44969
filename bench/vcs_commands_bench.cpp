// The version-control commands as the front end calls them, through the
// dispatcher: the `commit` command of 1,000 new files (100 of them binary,
// routed to LFS) against `git lfs track`, `git add` and `git commit` typed by
// hand on an identical copy (alternating order, median ratios of wall time
// and of CPU time, this process and its git children), and `get_file_at_rev`
// of a 2 MiB text file from an older revision against the `git cat-file` it
// runs, typed by hand (alternating order, median milliseconds and ratio).
//
//   vcs_commands_bench [--rounds N] [--files N] [--lfs N] [--reads N]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tw2/commands/command_context.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/operations/registry.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Builds matching repositories, sends JSON commands through a dispatcher running in this process,
// and times each call next to the same work done by git processes. The trees are written first,
// one is then opened under the id below, and a blocking call turns the dispatcher's asynchronous
// reply into something a timer can enclose. The git environment has to be set before the runner is
// discovered and before the first repository is made, so that both sides inherit it. Commit rounds
// need fresh directories because a commit uses up the new files, while the read rounds share one
// repository.
constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";

// Passing -C runs git in dir without changing the working directory, which all threads of this
// process share. True means git exited with status 0.
bool git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  return bench::run_tool(std::move(args)) == 0;
}

void write_text(const fs::path& path, const std::string& text) {
  bench::write_whole_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Commits only the README and leaves the generated files untracked for the caller to commit. The
// first lfs files are .png and the rest .txt, spread over 20 folders: with 1000 and 100, file0 to
// file99 are .png and each folder holds 50 files.
std::vector<std::string> make_copy(const fs::path& dir, int files, int lfs) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_text(dir / "README.md", "r\n");
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "init"});
  std::vector<std::string> paths;
  const auto text = bench::make_text_input(4096);
  auto binary = bench::make_random_input(64 * 1024);
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  std::copy(std::begin(png), std::end(png), binary.begin());
  for (int i = 0; i < files; ++i) {
    const std::string folder = "dir" + std::to_string(i % 20);
    fs::create_directories(dir / folder);
    const bool is_lfs = i < lfs;
    const std::string name = folder + "/file" + std::to_string(i) + (is_lfs ? ".png" : ".txt");
    // Offset 20 lies behind the PNG marker, so the header stays intact while each binary differs
    // and becomes an LFS object of its own. The value wraps at 256: file 256 would have the same
    // bytes as file 0. The text files all share one content, which git stores as a single blob.
    binary[20] = static_cast<std::uint8_t>(i);
    bench::write_whole_file(dir / name, is_lfs ? std::span<const std::uint8_t>(binary) : std::span<const std::uint8_t>(text));
    paths.push_back(name);
  }
  return paths;
}

// A dispatcher with the version-control commands over one open Git project.
struct Program {
  tw2::commands::CommandContext context;
  std::shared_ptr<tw2::operations::OperationRegistry> registry;
  // Each task gets a thread of its own, which leaves the calling thread free to block on the
  // reply.
  tw2::dispatch::Dispatcher dispatcher{[](std::function<void()> task) { std::thread(std::move(task)).detach(); }};

  Program(const fs::path& root, const std::shared_ptr<const tw2::git::GitRunnerConfig>& runner) {
    context.emit = [](const std::string&, const json&, std::optional<std::string>) {};
    context.window_exists = [](const std::string&) { return true; };
    registry = tw2::operations::OperationRegistry::create([](const std::string&, const json&) {});
    context.operations = registry;
    for (auto kind : {tw2::dispatch::StateKind::AppState, tw2::dispatch::StateKind::Telemetry})
      dispatcher.manage(kind);
    auto project = std::make_shared<tw2::commands::OpenProject>();
    // This id must equal the projectId in every payload, since commands name their project by it.
    project->id = kProject;
    project->root = root;
    project->name = "Bench";
    project->git_handles = tw2::git::GitRunnerHandles::create(runner);
    context.registry->insert_if_absent(project);
    tw2::commands::vcs::install_vcs_commands(dispatcher, tw2::commands::vcs::make_vcs_command_env(context, registry));
  }

  // Blocks until the command replies, with no timeout. The reply callback refers to the promise on
  // this stack frame, so the function must not return earlier, and a command may reply only once
  // because a second set_value throws. The pair holds the success flag and the reply value, which
  // describes the error when the flag is false.
  std::pair<bool, json> call(const std::string& command, json payload) {
    std::promise<std::pair<bool, json>> done;
    auto future = done.get_future();
    tw2::dispatch::Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.window = "main";
    invoke.reply = tw2::dispatch::IpcReply([&done](bool ok, json value) { done.set_value({ok, std::move(value)}); });
    dispatcher.dispatch_ipc_command(invoke);
    return future.get();
  }
};

double seconds_of(auto&& body) {
  const auto t0 = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// RUSAGE_CHILDREN counts only children that have ended and been waited for, so a git process must
// be reaped before the closing reading to be included.
double cpu_now() { return bench::cpu_seconds(RUSAGE_SELF).total() + bench::cpu_seconds(RUSAGE_CHILDREN).total(); }

struct Timed {
  double wall = 0, cpu = 0;
};

Timed timed(auto&& body) {
  const double cpu0 = cpu_now();
  const double wall = seconds_of(body);
  return {wall, cpu_now() - cpu0};
}

// Returns once the clock has passed the next whole second.
void wait_past_second() {
  const auto now = std::chrono::system_clock::now();
  // Starting at 10.300 s, this sleeps until 11.020 s. It uses the system clock because file
  // timestamps follow wall time, which the steady clock does not.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::stoi(bench::take_flag(argc, argv, "rounds").value_or("5"));
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("1000"));
  const int lfs = std::stoi(bench::take_flag(argc, argv, "lfs").value_or("100"));
  const int reads = std::stoi(bench::take_flag(argc, argv, "reads").value_or("20"));
  const fs::path work = bench::make_work_dir("tw2-vcs-commands-bench");
  if (work.empty()) return 1;
  const fs::path config = work / "gitconfig";
  // Supplies the identity that commits need and the LFS filter, independent of the user's own
  // settings. With required = true, a failing filter makes git add fail instead of storing the raw
  // file.
  write_text(config,
             "[user]\n\tname = Bench\n\temail = bench@example.com\n[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n"
             "\tsmudge = git-lfs smudge -- %f\n\tprocess = git-lfs filter-process\n\trequired = true\n");
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", work.c_str(), 1);
  auto runner = tw2::git::discover_git_runner_config();
  if (!runner) return 1;
  const auto shared = std::make_shared<const tw2::git::GitRunnerConfig>(std::move(*runner));

  std::vector<double> ratios, ours_wall, hand_wall, cpu_ratios, ours_cpu, hand_cpu;
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours_dir = work / ("ours" + std::to_string(round));
    const fs::path hand_dir = work / ("hand" + std::to_string(round));
    const auto paths = make_copy(ours_dir, files, lfs);
    make_copy(hand_dir, files, lfs);
    // A file written in the second git stamps its index in is "racily clean":
    // git hashes it (through LFS's filter) once more at the commit, which
    // would fall on whichever side happened to start first.
    wait_past_second();
    // Built outside the timed closures, so opening the project is not part of the commit's time.
    Program program(ours_dir, shared);
    auto run_ours = [&] {
      auto [ok, reply] = program.call("commit", {{"projectId", kProject}, {"message", "bench"},
                                                 {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
      if (!ok) std::fprintf(stderr, "commit failed: %s\n", reply.dump().c_str());
    };
    auto run_hand = [&] {
      // Tracking writes .gitattributes and has to come before the add, which picks the filter from
      // it; otherwise the .png files would be stored as ordinary blobs.
      git(hand_dir, {"lfs", "track", "*.png"});
      git(hand_dir, {"add", "-A"});
      git(hand_dir, {"commit", "-q", "-m", "bench"});
    };
    Timed ours, hand;
    if (round % 2 == 0) {
      ours = timed(run_ours);
      hand = timed(run_hand);
    } else {
      hand = timed(run_hand);
      ours = timed(run_ours);
    }
    // Ratios are taken within a round, so load that slows both sides largely cancels. The printed
    // median ratio can therefore differ from the quotient of the printed medians: 1, 2, 9 against
    // 2, 1, 3 gives ratios 0.5, 2, 3 with median 2, though both medians are 2.
    ratios.push_back(ours.wall / hand.wall);
    cpu_ratios.push_back(ours.cpu / hand.cpu);
    ours_wall.push_back(ours.wall);
    hand_wall.push_back(hand.wall);
    ours_cpu.push_back(ours.cpu);
    hand_cpu.push_back(hand.cpu);
    std::printf("round %d: commit command %.3f s (cpu %.3f s), by hand %.3f s (cpu %.3f s), ratio %.2f\n", round,
                ours.wall, ours.cpu, hand.wall, hand.cpu, ours.wall / hand.wall);
  }
  std::printf("commit command of %d files (%d to LFS): median %.3f s, by hand %.3f s, ratio %.2f; cpu %.3f s, by "
              "hand %.3f s, cpu ratio %.2f\n",
              files, lfs, bench::median(ours_wall), bench::median(hand_wall), bench::median(ratios),
              bench::median(ours_cpu), bench::median(hand_cpu), bench::median(cpu_ratios));

  // A 2 MiB text file, changed since: the older revision is read back.
  const fs::path repo = work / "contents";
  make_copy(repo, 0, 0);
  // Each line is 54 bytes, so the loop ends at 38,835 lines or 2,097,090 bytes. Stopping 64 bytes
  // early keeps the last line from crossing 2 MiB.
  std::string big;
  while (big.size() < 2 * bench::kMiB - 64) big += "line of text in a large file that the diff view shows\n";
  write_text(repo / "big.txt", big);
  git(repo, {"add", "big.txt"});
  git(repo, {"commit", "-q", "-m", "big"});
  // This second commit makes HEAD~1 the revision holding the original text, so the working file no
  // longer matches what is read.
  write_text(repo / "big.txt", big + "more\n");
  git(repo, {"commit", "-q", "-am", "bigger"});
  Program program(repo, shared);
  // Opened once, outside the timing. O_CLOEXEC keeps the descriptor from leaking into git
  // processes started for the command.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> ms, hand_ms, read_ratios;
  for (int i = 0; i < reads; ++i) {
    auto read_ours = [&] {
      auto [ok, reply] = program.call("get_file_at_rev", {{"projectId", kProject}, {"rev", "HEAD~1"}, {"path", "big.txt"}});
      // A missing content key reads as null and so counts as a failure. The message is cut to 200
      // bytes because a reply may carry the whole file.
      if (!ok || !reply["content"].is_string()) std::fprintf(stderr, "read failed: %s\n", reply.dump().substr(0, 200).c_str());
    };
    // The same git run the command makes, its output thrown away.
    auto read_hand = [&] {
      // attr.tree takes the attributes from the older revision rather than the working tree, and
      // --filters applies the conversions they select, as a checkout would.
      bench::run_tool({"git", "-C", repo.string(), "-c", "attr.tree=HEAD~1", "cat-file", "--filters", "HEAD~1:big.txt"},
                      null);
    };
    double ours = 0, hand = 0;
    if (i % 2 == 0) {
      ours = seconds_of(read_ours);
      hand = seconds_of(read_hand);
    } else {
      hand = seconds_of(read_hand);
      ours = seconds_of(read_ours);
    }
    ms.push_back(ours * 1000.0);
    hand_ms.push_back(hand * 1000.0);
    read_ratios.push_back(ours / hand);
  }
  ::close(null);
  std::printf("get_file_at_rev of a %zu-byte text file at an older revision: median %.1f ms, git cat-file by hand "
              "%.1f ms, ratio %.2f over %d reads\n",
              big.size(), bench::median(ms), bench::median(hand_ms), bench::median(read_ratios), reads);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(work, ec);
  return 0;
}
