/*
 * Installs the version-control commands on a second harness whose Vossel side answers from memory,
 * then checks the JSON that reading, commit information and history commands build from those
 * answers. That harness has its own registry, so the Vossel project is entered there again; from
 * the fixture the test takes only the temporary folder.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// A Vossel side that answers from memory: what the Vossel service plugs in.
class MemorySide final : public VosselCommandSide {
 public:
  Result<CappedRead> read_file_at_revision(const Handle&, const std::string& revision, const std::string& path,
                                           std::uint64_t, std::size_t) override {
    asked.push_back(revision + ":" + path);
    // The 8 counts the line break: seven characters of "shot v1" plus one. It comes back as "size"
    // in the reply.
    return CappedRead{std::string("shot v1\n"), 8, {}};
  }
  Result<RevisionInfo> revision_info(const Handle&, const std::string& revision) override {
    return RevisionInfo{revision, "ann", "1970-01-01T00:00:00+00:00", "first", "main"};
  }
  Result<std::vector<git::TimelineCommit>> history_page(const Handle&, std::uint32_t offset, std::uint32_t) override {
    // Only the first page holds a commit, so a caller that pages on from offset 1 finds the end of
    // the history.
    if (offset > 0) return std::vector<git::TimelineCommit>{};
    git::TimelineCommit r;
    r.commit.id = "r1";
    r.commit.branch = "main";
    return std::vector<git::TimelineCommit>{r};
  }
  std::optional<std::string> current_branch(const Handle&) override { return "main"; }
  std::vector<std::string> asked;
};

TEST_F(VcsCommandTest, AConnectedVosselSideServesTheVosselPaths) {
  auto side = std::make_shared<MemorySide>();
  testing::CommandHarness other;
  auto vossel_env = make_vcs_command_env(other.context, other.operations, side);
  install_vcs_commands(other.dispatcher(), vossel_env);
  auto p = std::make_shared<OpenProject>();
  p->id = kVosselProject;
  p->root = clones.tmp.path() / "film";
  p->kind = ProjectKind::Vossel;
  p->name = "Film";
  other.context.registry->insert_if_absent(p);

  EXPECT_EQ(other.ok("get_file_at_rev", {{"projectId", kVosselProject}, {"rev", "r1"}, {"path", "shots/a.txt"}}),
            json({{"content", "shot v1\n"}, {"is_binary", false}, {"size", 8}}));
  // The exact list also proves that the side was asked just once.
  EXPECT_EQ(side->asked, std::vector<std::string>{"r1:shots/a.txt"});
  EXPECT_EQ(other.ok("get_commit_info", {{"projectId", kVosselProject}, {"rev", "r1"}})["author"], "ann");
  EXPECT_EQ(other.ok("get_history_actions", {{"projectId", kVosselProject}, {"selected", {"r1"}}}),
            json({{"canDissolve", false}, {"canUndo", true}, {"canCheckout", true}, {"checkoutDisabledReason", nullptr}}));
  // What the side does not provide still answers the build's text.
  EXPECT_EQ(other.error("resolve_ref", {{"projectId", kVosselProject}, {"rev", "r1:a.txt"}}),
            std::string(vossel_unavailable_text));
  // The fixture's destructor joins only its own harness. This one is joined here, before the
  // locals its commands use are destroyed.
  other.join();
}

}  // namespace
}  // namespace tw2::commands::vcs::test
