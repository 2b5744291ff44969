// The file write call on a real repository: the stored bytes of a path in
// the chosen state, or of an address, arrive at the destination, under the
// destination rules of both call forms.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/write_call.hpp"
#include "vossel/file_ops/destination.hpp"
#include "vossel/file_ops/file_write.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/state/node.hpp"
#include "stored_file.hpp"
#include "vossel/write/write_content.hpp"

namespace vossel::file_ops {
namespace {

namespace fs = std::filesystem;
using file::test::take_record;
using scan::test::Spec;

// Opens in binary mode so the bytes are compared as stored. A file that cannot be opened reads as
// an empty string, so a missing file shows up as a content mismatch and not as an exception.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks the whole tree below `folder` and stops at the first name with the temporary suffix. The
// tests call it after their writes to prove that no half-finished file stays behind.
bool has_temp_files(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().string().ends_with(".~vosseltemp")) return true;
  return false;
}

// Gives each test a repository with two stored states that differ in the contents of the same two
// files, so the bytes at the destination tell which state was read. `set_anchors` picks the
// current and staged state, `at` builds path-form arguments, and `write` runs the call and returns
// its record.
class FileWriteTest : public file::test::StageTreeFixture {
 protected:
  // Lies beside the working tree, not in it, so writes here follow the rules for outside
  // destinations. The initializer uses `dir` of the base class, which is constructed before this
  // member.
  fs::path out = dir / "out";
  state::Hash32 first{};
  state::Hash32 second{};
  // 3 * 262144 + 11 = 786443 bytes, far longer than the one-line files, and 11 bytes past a
  // multiple of 262144, so a lost or padded end would show in the comparison.
  const std::string big = [] {
    const auto bytes = vossel::testing::noise(3 * 262144 + 11, 5);
    return std::string(bytes.begin(), bytes.end());
  }();

  void SetUp() override {
    StageTreeFixture::SetUp();
    fs::create_directories(out);
    // The lengths differ too, 7 bytes here against 16 in the second state for a.txt, so a write
    // that mixed up size and content of the two states could not pass.
    first = commit_stored({{"a.txt", "first a"}, {"dir/", ""}, {"dir/run.sh", "#!/bin/sh\necho 1\n", true}});
    second = commit_stored({{"a.txt", "second a, longer"}, {"dir/", ""}, {"dir/run.sh", "#!/bin/sh\necho 2\n", true}});
    // Goes back to the first state once both are committed. The second is then stored but neither
    // current nor staged, and a test has to select it explicitly.
    set_anchors(first, std::nullopt);
  }

  // Commits `specs` with their contents stored under the addresses the
  // fixture gives them; the id of the state.
  state::Hash32 commit_stored(const std::vector<Spec>& specs) {
    // The commit comes first and makes the state; the loop below then stores the file contents
    // which that state refers to.
    commit(specs);
    return with_repository<state::Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
      std::uint8_t identity = 1;
      for (const auto& spec : specs) {
        // Folders are skipped before `identity++`, so the numbers count files alone: a.txt gets 1,
        // dir/ none, dir/run.sh 2. Counting folders as well would store run.sh under an address
        // the committed state does not name.
        if (spec.path.ends_with('/')) continue;
        const auto address = scan::test::address_of(spec.content, identity++);
        storage::Id16 tail{};
        // An address is a 32-byte hash followed by a 16-byte tail. Storing under exactly this tail
        // makes the stored fragment answer to the address in the tree.
        std::copy(address.begin() + 32, address.end(), tail.begin());
        write::StoreContext context;
        context.target.store = repo->record->stores.immutable;
        context.target.partition = repo->id();
        io::Bytes bytes(spec.content.begin(), spec.content.end());
        auto stored = co_await write::store_leaf_fragment(std::move(bytes), tail, {}, context);
        // EXPECT and not ASSERT, because a fatal assertion expands to a plain `return`, which a
        // coroutine cannot contain.
        EXPECT_TRUE(stored);
      }
      // The id is read back from the current anchor, which the commit has moved to the new state.
      // If that read fails, the zero hash is returned.
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      co_return anchor ? anchor->current_id : state::Hash32{};
    });
  }

  void set_anchors(const state::Hash32& current, std::optional<state::Hash32> staged) {
    // A failed ASSERT leaves this helper but not the test that called it; the test carries on with
    // whatever anchors are then set.
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto c = co_await repository::store_current_anchor(*repo, current);
      // No staged state is written as the all-zero hash. Storing it each time also clears a staged
      // anchor left by an earlier case of the same test.
      auto s = co_await repository::store_staged_anchor(*repo, staged.value_or(state::Hash32{}));
      co_return c.has_value() && s.has_value();
    }));
  }

  // Stores `content` as a working file would be stored (under `tail` when
  // given); its address.
  storage::Address store_content(const std::string& content, std::optional<storage::Id16> tail = std::nullopt) {
    // One scratch path serves all calls. Its content is put there afresh before each store, so an
    // address belongs to the content passed in, not to this file.
    const fs::path scratch = dir / "scratch.bin";
    scan::test::put(scratch, content);
    return with_repository<storage::Address>([&](repository::SharedRepository repo) {
      return test::store_as_working_file(std::move(repo), scratch, tail);
    });
  }

  // `token` selects the call form: true runs the write form, false the read-only one, which
  // refuses destinations inside the working tree. The arguments are taken by value because both
  // forms consume them.
  file::test::CallResult write(VosselFileWriteArgs args, bool token = true) {
    return take_record(token ? call.run(file::write(work, std::move(args)))
                             : call.run(file::write_read_only(work, std::move(args))));
  }

  // Leaves the address field empty, which selects the path form; the address tests fill
  // `VosselFileWriteArgs` themselves. `output` is passed on as given, so an empty or relative
  // destination reaches the call unchanged.
  VosselFileWriteArgs at(const std::string& path, const fs::path& output,
                         std::optional<std::string> revision = std::nullopt) {
    return VosselFileWriteArgs{std::nullopt, (work / path).string(), std::move(revision), output.string()};
  }

  std::size_t written_events() {
    std::size_t n = 0;
    for (const auto& e : call.events()) n += e.kind == kFileWrittenEventKind;
    return n;
  }
};

// Checks the order of choice: a given revision wins over the staged state, and the staged state
// wins over the current one.
TEST_F(FileWriteTest, WritesTheChosenStatesBytes) {
  const std::string first_hex = storage::hex_text(first);
  struct Case {
    const char* name;
    std::optional<state::Hash32> staged;
    std::optional<std::string> revision;
    std::string expected;
  };
  const Case cases[] = {
      {"current without staged state", std::nullopt, std::nullopt, "first a"},
      {"staged state", second, std::nullopt, "second a, longer"},
      {"given revision over staged", second, first_hex, "first a"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_anchors(first, c.staged);
    // Each case gets a name of its own (a0, a1, a2), since a second write to an existing file
    // would be refused without force.
    const fs::path target = out / ("a" + std::to_string(n++));
    const auto result = write(at("a.txt", target, c.revision));
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(read_file(target), c.expected);
    EXPECT_EQ(written_events(), 1u);
  }
  EXPECT_FALSE(has_temp_files(out));
}

// A revision named without a branch is looked up on the working copy's
// branch, not on the default one.
TEST_F(FileWriteTest, RevisionsWithoutABranchAreThoseOfTheWorkingCopysBranch) {
  const repository::BranchId feature{0xfe, 0x01};
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    const branch::RepositoryHandle handle{repo->id(), repo->access, repo->record->stores.mutable_store, {}};
    const auto key = branch::derive_branch_record_key(branch::kBranchHeadRecord, repo->id(), feature);
    // Points the head of the feature branch at the second state while the current anchor stays on
    // the first. Resolving the revision through the anchor would therefore yield "first a" and
    // fail the test.
    auto head = co_await handle.mutable_store->store(repo->id(), key.hash, second, static_cast<std::uint32_t>(key.kind));
    // The working copy has to be switched to the branch as well; the head record alone does not
    // make it the branch on which bare revisions are looked up.
    auto on_feature = co_await repository::store_current_anchor_branch(*repo, feature);
    co_return head.has_value() && on_feature.has_value();
  }));
  int n = 0;
  for (const char* revision : {"LATEST", "@LATEST", "HEAD"}) {
    SCOPED_TRACE(revision);
    const fs::path target = out / ("latest" + std::to_string(n++));
    const auto result = write(at("a.txt", target, std::string(revision)));
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(read_file(target), "second a, longer");
  }
}

// Each case pins the exact text and code, because callers see both. The cases also fix which
// refusal wins when a call has more than one fault.
TEST_F(FileWriteTest, RefusalsCarryTheirTexts) {
  scan::test::put(out / "taken", "keep me");
  fs::create_directories(out / "folder");
  const std::string taken = (out / "taken").string();
  struct Case {
    const char* name;
    VosselFileWriteArgs args;
    bool token;
    std::string message;
    int code;
  };
  // The access check outranks the others: the same target below .vossel gives 19 without the token
  // and 4 with it. The destination also outranks the source: nope.txt does not exist, yet writing
  // it into .vossel reports the invalid destination and not the missing file. For the root, `work
  // / ""` ends in a separator, and the message repeats the path in that form.
  const Case cases[] = {
      {"folder path", at("dir", out / "x1"), true, "file not found: " + (work / "dir").string(), 82},
      {"root path", at("", out / "x2"), true, "file not found: " + (work / "").string(), 82},
      {"missing path", at("nope.txt", out / "x3"), true, "file not found: " + (work / "nope.txt").string(), 82},
      {"unknown revision", at("a.txt", out / "x4", "nonsense"), true, "revision not found: nonsense", 88},
      {"existing file", at("a.txt", out / "taken"), true, "invalid path: " + taken, 4},
      {"directory", at("a.txt", out / "folder"), true, "invalid path: " + (out / "folder").string(), 4},
      {"read-only into the tree", at("a.txt", work / "copy.txt"), false, "Operation requires write access", 19},
      {"read-only empty output", at("a.txt", ""), false, "Operation requires write access", 19},
      {"read-only dot", at("a.txt", "."), false, "Operation requires write access", 19},
      {"read-only engine folder", at("a.txt", work / ".vossel" / "x"), false, "Operation requires write access", 19},
      {"engine folder", at("a.txt", work / ".vossel" / "x"), true, "invalid path: " + (work / ".vossel" / "x").string(),
       4},
      {"missing path into the engine folder", at("nope.txt", work / ".vossel" / "y"), true,
       "invalid path: " + (work / ".vossel" / "y").string(), 4},
      {"bad address", VosselFileWriteArgs{"xyz", std::nullopt, std::nullopt, (out / "x5").string()}, true,
       "invalid address: xyz", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = write(c.args, c.token);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(written_events(), 0u);
  }
  // A refusal must leave the disk as it was: the existing file keeps its content and none of the
  // refused targets checked here has been created.
  EXPECT_EQ(read_file(out / "taken"), "keep me");
  EXPECT_FALSE(fs::exists(work / ".vossel" / "x"));
  EXPECT_FALSE(fs::exists(work / "copy.txt"));
}

// A staged anchor naming a state the store does not hold is no absent
// staged state: the call fails on the state instead of writing the current
// revision's bytes.
TEST_F(FileWriteTest, AStagedStateThatCannotBeReadFailsTheWrite) {
  state::Hash32 missing{};
  missing.fill(0x5a);
  set_anchors(first, missing);
  const fs::path target = out / "unread";
  // Calls the inner function directly, because the error it returns still carries the contexts
  // that tell at which step it arose.
  const auto result = with_repository<std::expected<void, FileWriteError>>(
      [&](repository::SharedRepository repo) { return write_file_to_destination(at("a.txt", target), true, repo); });
  ASSERT_FALSE(result);
  // The two checks belong together: the anchor itself was readable, and the failure came from
  // opening the state it names.
  EXPECT_TRUE(vossel::testing::has_context(result.error(), kDeserializeState));
  EXPECT_FALSE(vossel::testing::has_context(result.error(), kDeserializeCurrentAnchor));
  EXPECT_FALSE(fs::exists(target));
}

// The destination is settled before the chosen state is opened: one that can
// never be written is named even when the state cannot be read either.
TEST_F(FileWriteTest, AnUnwritableDestinationIsNamedBeforeTheStateIsOpened) {
  state::Hash32 missing{};
  missing.fill(0x5a);
  set_anchors(first, missing);
  const fs::path target = work / ".vossel" / "z";
  // Two things are wrong at once, the staged state and the target. Code 4 with the target's path
  // shows that the destination was judged first.
  const auto result = write(at("a.txt", target));
  EXPECT_EQ(result.code, 4);
  EXPECT_EQ(result.message, "invalid path: " + target.string());
  EXPECT_FALSE(fs::exists(target));
}

// Only a missing destination counts as absent: one below a file is no free
// name, and the failure says it arose while checking the destination.
TEST_F(FileWriteTest, ADestinationBelowAFileFailsItsCheck) {
  scan::test::put(out / "plain", "keep me");
  // `plain` is a regular file, so looking up a name below it fails with "not a directory" instead
  // of finding a free name.
  const fs::path target = out / "plain" / "x";
  const auto result = with_repository<std::expected<void, FileWriteError>>(
      [&](repository::SharedRepository repo) { return write_file_to_destination(at("a.txt", target), true, repo); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(vossel::testing::has_context(result.error(), kCheckingOutputDestination));
  // The absence of the write context matters as much as the presence of the check context: the
  // call has to stop before it starts writing.
  EXPECT_FALSE(vossel::testing::has_context(result.error(), kFailedToWriteFile));
  EXPECT_EQ(read_file(out / "plain"), "keep me");
}

// A destination whose kind cannot be read (here a name too long for the
// file system) fails the check, inside the working tree as outside it.
TEST_F(FileWriteTest, AnUncheckableDestinationFailsTheCheck) {
  // 300 characters exceed the limit of 255 for one name that common file systems set, so even
  // asking for the kind of the entry fails.
  const std::string too_long(300, 'x');
  for (const fs::path& target : {out / too_long, work / too_long}) {
    SCOPED_TRACE(target.parent_path().string());
    const auto result = with_repository<std::expected<void, FileWriteError>>(
        [&](repository::SharedRepository repo) { return write_file_to_destination(at("a.txt", target), true, repo); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(vossel::testing::has_context(result.error(), kCheckingOutputDestination));
    EXPECT_TRUE(vossel::testing::has_context(result.error(), kFailedToCheckOutput));
    // The same target again through the public call, to see what a caller gets. Only the start of
    // the message is compared, as the text after the colon comes from the failure itself.
    const auto record = write(at("a.txt", target));
    EXPECT_TRUE(record.message.starts_with(std::string(kFailedToCheckOutput) + ": ")) << record.code << " " << record.message;
    EXPECT_EQ(written_events(), 0u);
  }
}

TEST_F(FileWriteTest, ForceReplacesAnExistingFileButNeverADirectory) {
  scan::test::put(out / "taken", "old");
  fs::create_directories(out / "folder");
  // This context flag is the force switch. It permits replacing a file, but the folder below is
  // still refused while the flag is set.
  call.context->filter_bypass = true;
  EXPECT_EQ(write(at("a.txt", out / "taken")).code, 0);
  EXPECT_EQ(read_file(out / "taken"), "first a");
  EXPECT_NE(write(at("a.txt", out / "folder")).code, 0);
  call.context->filter_bypass = false;
}

// A link at the destination is an existing entry even where it leads
// nowhere: the write would replace it, which only the force switch allows.
TEST_F(FileWriteTest, ALinkAtTheDestinationIsReplacedOnlyByForce) {
  scan::test::put(out / "kept", "link target");
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  // Following a dangling link finds nothing, so a check that looked through the link would take
  // the name for free. The cases cover both sides of the working tree's border, as the write form
  // handles inside and outside destinations differently.
  const Case cases[] = {
      {"inside, to a file", work / "to-file", out / "kept"},
      {"inside, dangling", work / "dangling", work / "nothing-here"},
      {"outside, dangling", out / "dangling", out / "nothing-here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, c.link);
    const std::size_t events_before = written_events();
    const auto refused = write(at("a.txt", c.link));
    EXPECT_EQ(refused.code, 4);
    EXPECT_EQ(refused.message, "invalid path: " + c.link.string());
    // `is_symlink` examines the link itself, so this also holds for a dangling link, where
    // `exists` would answer false.
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(written_events(), events_before);
    call.context->filter_bypass = true;
    const auto forced = write(at("a.txt", c.link));
    call.context->filter_bypass = false;
    ASSERT_EQ(forced.code, 0) << forced.message;
    // Force puts a regular file in the link's place; it does not write through the link.
    EXPECT_FALSE(fs::is_symlink(c.link));
    EXPECT_EQ(read_file(c.link), "first a");
    EXPECT_EQ(written_events(), events_before + 1);
  }
  // The first case linked to this file. Its old content proves that the forced write did not reach
  // the link's target.
  EXPECT_EQ(read_file(out / "kept"), "link target");
}

TEST_F(FileWriteTest, InsideTheTreeTheWriteFormWritesThroughTheProviderWithTheMode) {
  const auto result = write(at("dir/run.sh", work / "dir" / "run-copy.sh"));
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(read_file(work / "dir" / "run-copy.sh"), "#!/bin/sh\necho 1\n");
  // run.sh was committed with its mode flag set, so the copy must be executable; content alone
  // would not show that the mode was carried over.
  EXPECT_NE(fs::status(work / "dir" / "run-copy.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Without the token a destination outside the tree is still allowed; the refusals with code 19
  // concern destinations inside it.
  EXPECT_EQ(write(at("a.txt", out / "outside"), false).code, 0);
  EXPECT_EQ(read_file(out / "outside"), "first a");
  EXPECT_FALSE(has_temp_files(work));
}

// A dry run goes through the same call and sends the written event, yet creates no file, whether
// the target lies outside or inside the tree.
TEST_F(FileWriteTest, DryRunWritesNothingButReports) {
  call.context->dry_run = true;
  for (const fs::path& target : {out / "dry", work / "dry"}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(write(at("a.txt", target)).code, 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(written_events(), 1u);
  }
  call.context->dry_run = false;
}

TEST_F(FileWriteTest, AddressModeWritesTheStoredBytesWithoutAMode) {
  const storage::Address with_tail = store_content(big);
  // Guards the cases below: were this tail zero, the full address and the bare hash would test the
  // same thing.
  ASSERT_NE(with_tail.tail, storage::Id16{});
  // Passes an explicit zero tail. Leaving the argument out would let the store step pick the tail,
  // as in the call above.
  const storage::Address zero_tail = store_content(big, storage::Id16{});
  ASSERT_NE(zero_tail.hash, storage::Hash32{});
  struct Case {
    std::string address;
    fs::path target;
  };
  const Case cases[] = {
      {storage::address_text(with_tail), out / "big"},
      {storage::address_text(with_tail), work / "big"},
      // A hash alone names the content stored with an all-zero tail.
      {storage::hex_text(zero_tail.hash), out / "hash-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " to " + c.target.string());
    const auto result = write(VosselFileWriteArgs{c.address, std::nullopt, std::nullopt, c.target.string()});
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(read_file(c.target), big);
    // An address names bytes but no tree node, so there is no mode to apply and the file stays
    // without the execute bit, unlike the copy of run.sh.
    EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_FALSE(has_temp_files(dir / "work"));
  EXPECT_FALSE(has_temp_files(out));
}

TEST(DestinationRules, KindAndAccessTables) {
  struct KindCase {
    std::uint8_t kind;
    bool force;
    bool ok;
  };
  // Kind 0 passes without force, kind 1 is refused even with it, kind 2 passes only with it, and
  // kind 3 passes with it.
  for (const auto& c : {KindCase{0, false, true}, KindCase{1, false, false}, KindCase{1, true, false},
                        KindCase{2, false, false}, KindCase{2, true, true}, KindCase{3, true, true}}) {
    EXPECT_EQ(check_destination_kind(c.kind, "d", c.force).has_value(), c.ok) << int(c.kind) << c.force;
  }
  const fs::path root = "/repo/root";
  struct AccessCase {
    const char* output;
    bool token;
    bool ok;
  };
  // Containment goes by normalized path components, not by text: /repo/root/../b is /repo/b and
  // lies outside, and /repo/rooted/a merely shares leading characters with the root. The root
  // itself, an empty output and "." are refused without the token.
  for (const auto& c : {AccessCase{"", false, false}, AccessCase{".", false, false},
                        AccessCase{"/repo/root/a", false, false}, AccessCase{"/repo/root", false, false},
                        AccessCase{"/repo/other/a", false, true}, AccessCase{"/repo/root/a", true, true},
                        AccessCase{"/repo/root/.vossel/x", false, false}, AccessCase{"/repo/root/../b", false, true},
                        AccessCase{"/repo/rooted/a", false, true}}) {
    EXPECT_EQ(check_destination_write_access(root, c.output, c.token).has_value(), c.ok) << c.output << c.token;
  }
  auto kept = resolve_output_destination(root, "/elsewhere/f");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->absolute, fs::path("/elsewhere/f"));
  // An absolute output outside the root is kept as it is and has no path relative to the root.
  EXPECT_FALSE(kept->relative);
  auto joined = resolve_output_destination(root, "rel/f");
  ASSERT_TRUE(joined);
  // A relative output is joined to the process's current directory and not to the repository root:
  // from /tmp, rel/f becomes /tmp/rel/f.
  EXPECT_EQ(joined->absolute, fs::current_path() / "rel/f");
}

// Kind 2 hands the given value through unchanged; the other kinds tried turn it into an
// invalid-arguments error.
TEST(DestinationRules, OnlyAFileIsHashed) {
  auto file = require_file_kind(2, std::uint64_t{42});
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, 42u);
  for (const std::uint8_t kind : {0, 1, 3}) {
    auto refused = require_file_kind(kind, std::uint64_t{42});
    ASSERT_FALSE(refused) << int(kind);
    const auto* message = refused.error().get_if<error_set::InvalidArguments>();
    // Fatal on purpose: the next line dereferences the pointer, which is null when the error is of
    // another type.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->inner.reason, "path is not a file");
    EXPECT_EQ(refused.error().code(), 3);
  }
}

}  // namespace
}  // namespace vossel::file_ops
