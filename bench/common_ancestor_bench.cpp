// The diff base of two branches (the common-ancestor search a merge runs)
// on a history of 10,000 revisions with 100 merges, against `git merge-base`
// on a git history of the same shape (empty trees, made with fast-import).
// "main" and "feature" take turns committing, feature starting at main's
// first revision and merging main into itself every 50 of its commits; the
// base of the two tips is the main revision of the last merge. Rounds
// alternate the two sides and print the wall time of each (git's start-up
// included) and the median ratio ours / git. Both must name the same base.
//   --revisions=N revisions in all (default 10000)
//   --merges=N    merges of main into feature (default 100)
//   --rounds=N    rounds (default 5)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_run.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/merge_base/common_ancestor.hpp"

namespace {

using namespace vossel;
using branch::BranchId;
using branch::Hash32;

// These two ids tie the engine's side together: each goes into its branch's revision metadata,
// keys its branch records and is handed to the search in main, so all three places must use the
// same constants.
constexpr BranchId kMain{0x4d, 0x41, 0x49, 0x4e};
constexpr BranchId kFeature{0x46, 0x45, 0x41, 0x54};

// What the search needs from the build: the two tips it starts from and the base it has to return,
// which is the last main revision merged into feature, or the first revision when nothing was
// merged.
struct History {
  Hash32 main_tip{};
  Hash32 feature_tip{};
  Hash32 expected{};
};

// Writes a metadata block holding only the branch id. It is called once per branch, and all
// revisions of that branch then share the returned address. A failed write gives a zero hash.
asio::awaitable<Hash32> revision_metadata(const state::StoreAccess& access, const BranchId& branch) {
  std::vector<std::uint8_t> block;
  (void)store_handles::append_metadata_entry(block, "branch", branch, store_handles::MetadataValueType::Id);
  auto address = co_await state::poll_write_metadata(access, block);
  co_return address.value_or(Hash32{});
}

// Stores one revision and returns its hash, which the caller passes back as the parent of the
// next. A zero `parent` or `merged` stands for no such parent; a failed store is printed and also
// returns a zero hash.
asio::awaitable<Hash32> store_revision(const state::StoreAccess& access, const Hash32& parent, const Hash32& merged,
                                       std::uint64_t number, const Hash32& metadata) {
  state::StateHeader header;
  header.base_state = parent;
  header.second_state = merged;
  header.revision_number = number;
  header.revision_metadata = metadata;
  state::State revision(header, Hash32{}, false);
  revision.mark_dirty();
  auto stored = co_await state::store_state(revision, access);
  if (!stored) std::fprintf(stderr, "could not store a revision: %s\n", stored.error().display().c_str());
  co_return stored.value_or(Hash32{});
}

// The engine's side of the history, with both branches' records.
asio::awaitable<History> build_engine_history(const branch::RepositoryHandle& handle, int revisions, int merges) {
  // Has to make the same graph as git_history_stream: the loop bounds, the merge test and the
  // order of commits within a step match there and must change together.
  const state::StoreAccess& access = *handle.access;
  const Hash32 main_meta = co_await revision_metadata(access, kMain);
  const Hash32 feature_meta = co_await revision_metadata(access, kFeature);
  std::vector<std::uint64_t> numbers;
  History h;
  std::uint64_t main_number = 0, feature_number = 0;
  h.main_tip = co_await store_revision(access, {}, {}, ++main_number, main_meta);
  const Hash32 start = h.main_tip;
  // Feature has no first revision of its own; it starts on main's, so both its tip and its number
  // are taken over from main.
  h.feature_tip = start;
  feature_number = main_number;
  // One revision is the shared start and the rest is halved, dropping a remainder: 10000 gives
  // 9999 / 2 = 4999 per branch, 9999 revisions in all.
  const int per_branch = (revisions - 1) / 2;
  // The inner max keeps zero merges from dividing by zero, the outer one keeps the step at 1 or
  // more when there are more merges than commits. By default 4999 / 100 = 49.
  const int every = std::max(1, per_branch / std::max(1, merges));
  for (int i = 1; i <= per_branch; ++i) {
    h.main_tip = co_await store_revision(access, h.main_tip, {}, ++main_number, main_meta);
    // The second condition caps the count, since the rounded-down step would fit more merges than
    // asked for. With a step of 49, i = 4900 is merge 100, while i = 4949 gives 101 and is
    // skipped.
    const bool merge = i % every == 0 && i / every <= merges;
    const Hash32 merged = merge ? h.main_tip : Hash32{};
    // A revision's number is one above the highest of its parents. At the first merge, i = 49,
    // feature stands at 49 and main at 50, so the merge gets 51; without a merge it would get 50.
    const std::uint64_t number = std::max(feature_number, merge ? main_number : 0) + 1;
    h.feature_tip = co_await store_revision(access, h.feature_tip, merged, number, feature_meta);
    feature_number = number;
    if (merge) h.expected = h.main_tip;
  }
  // With no merge the branches share only the first revision, so that is the base.
  if (h.expected == Hash32{}) h.expected = start;

  branch::MetadataBlock main_block, feature_block;
  (void)branch::set_metadata_text(main_block, branch::kMetaName, "main");
  (void)branch::set_metadata_text(feature_block, branch::kMetaName, "feature");
  // Records in feature's metadata that it left main at the first revision.
  const branch::BranchPoint from[] = {branch::BranchPoint{start, kMain}};
  (void)branch::set_metadata_entry(feature_block, branch::kMetaStack, branch::encode_branch_stack(from),
                                   branch::kMetadataRaw);
  // The metadata record needs the address of a written blob, so it is stored only if that write
  // succeeded; the head record is stored either way.
  for (const auto& [id, block, tip] : {std::tuple{kMain, main_block, h.main_tip}, std::tuple{kFeature, feature_block, h.feature_tip}}) {
    auto address = co_await branch::write_branch_metadata_blob(handle, block);
    if (address) (void)co_await branch::store_branch_record(handle, branch::kBranchMetadataRecord, id, *address);
    (void)co_await branch::store_branch_record(handle, branch::kBranchHeadRecord, id, tip);
  }
  co_return h;
}

// The same shape as a fast-import stream.
std::string git_history_stream(int revisions, int merges) {
  std::string out;
  int mark = 0;
  // Appends one commit and returns its mark. Marks count from 1, which leaves 0 free to mean no
  // parent. The committer time rises by a second with each mark, so a parent is older than its
  // children, and `deleteall` keeps the tree empty.
  const auto commit = [&](const char* ref, int parent, int merged) {
    ++mark;
    out += std::string("commit refs/heads/") + ref + "\nmark :" + std::to_string(mark) +
           "\ncommitter b <b@e> " + std::to_string(1'700'000'000 + mark) + " +0000\ndata 0\n";
    if (parent) out += "from :" + std::to_string(parent) + "\n";
    if (merged) out += "merge :" + std::to_string(merged) + "\n";
    out += "deleteall\n\n";
    return mark;
  };
  int main_tip = commit("main", 0, 0);
  int feature_tip = 0;
  const int start = main_tip;
  const int per_branch = (revisions - 1) / 2;
  const int every = std::max(1, per_branch / std::max(1, merges));
  for (int i = 1; i <= per_branch; ++i) {
    main_tip = commit("main", main_tip, 0);
    const bool merge = i % every == 0 && i / every <= merges;
    // The first feature commit has no tip to follow and hangs off `start`. In step i main gets
    // mark 2i and feature 2i + 1, so the merge at i = 49 is mark 99, from :97 with :98 merged.
    feature_tip = commit("feature", feature_tip ? feature_tip : start, merge ? main_tip : 0);
  }
  return out;
}

std::string git_output(const std::vector<std::string>& args, const std::filesystem::path& out) {
  // The rounds reuse one output file, so truncating matters: without it, a git run that printed
  // nothing would leave the previous round's answer to be read again.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return {};
  bench::run_tool(args, fd);
  ::close(fd);
  std::ifstream in(out);
  std::string text;
  // Takes the first line without its newline, so that two ids can be compared as they are. No
  // output gives an empty string, which main counts as a disagreement.
  std::getline(in, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto revisions_flag = bench::take_flag(argc, argv, "revisions");
  const auto merges_flag = bench::take_flag(argc, argv, "merges");
  // Three is the smallest history in which feature gets a commit: (3 - 1) / 2 = 1. With two, the
  // stream would never create the feature ref that merge-base is asked about.
  const int revisions = revisions_flag ? std::max(3, std::atoi(revisions_flag->c_str())) : 10000;
  const int merges = merges_flag ? std::max(0, std::atoi(merges_flag->c_str())) : 100;
  const int rounds = bench::take_rounds(argc, argv);

  const std::filesystem::path work = bench::make_work_dir("common_ancestor_bench");
  if (work.empty()) return 1;
  auto runtime = base::main_runtime_handle();
  auto context = std::make_shared<storage::ExecutionContext>();
  // Runs a task under the one execution context that the build and the searches share.
  const auto in_call = [&context](auto task) { return storage::carry_detail::run_with_context(context, std::move(task)); };
  auto opened = bench::run_engine_task(
      runtime, store::open_local_immutable_store(store::StoreOptions{work / "store", store::kDefaultTuning, {}}));
  if (!opened) {
    std::fprintf(stderr, "could not open the store\n");
    return 1;
  }
  opened->claim.reset();
  auto mutable_opened = bench::run_engine_task(runtime, mutable_store::open_local_mutable_store({}));
  if (!mutable_opened) {
    std::fprintf(stderr, "could not open the mutable store\n");
    return 1;
  }
  branch::RepositoryHandle handle;
  handle.id = branch::RepositoryId{0x42};
  handle.access = state::local_store_access(opened->store, handle.id);
  handle.mutable_store = mutable_opened->store;

  const auto t0 = std::chrono::steady_clock::now();
  const History history = bench::run_engine_task(runtime, in_call(build_engine_history(handle, revisions, merges)));
  std::printf("engine history of %d revisions built in %.1f s\n", revisions,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const std::string repo = (work / "repo").string();
  const auto stream = work / "history.fi";
  // The stream object is a temporary, so the file is flushed and closed at the end of this
  // statement, before fast-import reads it.
  std::ofstream(stream) << git_history_stream(revisions, merges);
  if (bench::run_tool({"git", "init", "-q", repo}) != 0 ||
      bench::run_tool({"sh", "-c", "git -C '" + repo + "' fast-import --quiet < '" + stream.string() + "'"}) != 0) {
    std::fprintf(stderr, "could not set up the git side\n");
    return 1;
  }
  // The main revision of the last merge, counted back from main's tip.
  const int per_branch = (revisions - 1) / 2;
  // Repeats the step computed by both builders and has to stay equal to theirs, or the expected
  // git commit is the wrong one.
  const int every = std::max(1, per_branch / std::max(1, merges));
  // By default min(100, 4999 / 49 = 102) * 49 = 4900, so the expected base is main~99. Without
  // merges it is main~4999, the first commit.
  const int last_merge = merges == 0 ? 0 : std::min(merges, per_branch / every) * every;
  const std::string git_base_mark =
      git_output({"git", "-C", repo, "rev-parse", "main~" + std::to_string(per_branch - last_merge)}, work / "mark.out");

  std::vector<double> ours, git, ratios;
  // One wrong or failed answer on either side clears this for good; the remaining rounds are still
  // timed, but the summary says so and the exit code becomes 1.
  bool agree = true;
  for (int r = 0; r < rounds; ++r) {
    const auto a = std::chrono::steady_clock::now();
    auto base = bench::run_engine_task(
        runtime, in_call(merge_base::resolve_diff_base(handle, kFeature, history.feature_tip, kMain, history.main_tip)));
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    if (!base || *base != history.expected) {
      if (agree && r == 0)
        std::printf("ours: %s, expected %s\n",
                    base ? error_set::to_lower_hex(base->data(), base->size()).c_str() : base.error().display().c_str(),
                    error_set::to_lower_hex(history.expected.data(), history.expected.size()).c_str());
      agree = false;
    }
    const auto b = std::chrono::steady_clock::now();
    // The timed span covers starting the process and reading its answer back from the file; the
    // comparison comes after the clock has stopped.
    const std::string git_base = git_output({"git", "-C", repo, "merge-base", "feature", "main"}, work / "base.out");
    const double git_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - b).count();
    if (git_base.empty() || git_base != git_base_mark) {
      if (r == 0) std::printf("git: %s, expected %s\n", git_base.c_str(), git_base_mark.c_str());
      agree = false;
    }
    ours.push_back(ours_s);
    git.push_back(git_s);
    ratios.push_back(ours_s / git_s);
    std::printf("round %d: ours %.2f ms, git merge-base %.2f ms\n", r + 1, ours_s * 1e3, git_s * 1e3);
  }
  // The ratio is the median of the per-round ratios, not the quotient of the two medians printed
  // beside it. Times of 2, 3, 9 against 4, 3, 6 give 1.00, though the medians are 3 and 4.
  std::printf("common ancestor, %d revisions, %d merges: ours %.2f ms, git %.2f ms, ratio ours/git %.2f%s\n", revisions,
              merges, bench::median(ours) * 1e3, bench::median(git) * 1e3, bench::median(ratios),
              agree ? "" : " (THE BASES DISAGREE)");
  std::filesystem::remove_all(work);
  return agree ? 0 : 1;
}
