/*
 * Commits the three revisions, writes the branch records that tie them together, checks out main's
 * files, and lets a test run the merge and read back what it staged. A test calls diverge() first,
 * because it fills the revision fields and sets the records of the branch that merge_feature()
 * names as its source. The carry and anchor helpers work on the same `repo`, so they see the state
 * that earlier calls left there.
 */
#pragma once
// Two branches that diverge from one revision on a real instance: main and
// feature each change files of the base; the working copy holds main.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sync_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/merge_start.hpp"

namespace vossel::merge_start::diverged_test {

using sync::test::files;
using sync::test::kFeature;
using sync::test::kMain;

class DivergedBranches : public sync::test::SyncFixture {
 protected:
  // These keep their default value until diverge() has run.
  Hash32 base_revision{};
  Hash32 main_revision{};
  Hash32 feature_revision{};

  // Any id other than kMain is named "feature". An empty stack writes no stack entry at all.
  void set_stack(const BranchId& id, std::vector<branch::BranchPoint> stack) {
    branch::MetadataBlock block;
    ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, id == kMain ? "main" : "feature"));
    if (!stack.empty()) {
      ASSERT_TRUE(branch::set_metadata_entry(block, branch::kMetaStack, branch::encode_branch_stack(stack),
                                             branch::kMetadataRaw));
    }
    // The block is written first because the branch record stores its address.
    auto h = handle();
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address.has_value());
    set_record(branch::kBranchMetadataRecord, id, *address);
  }

  void diverge(const std::map<std::string, std::string>& base, const std::map<std::string, std::string>& on_main,
               const std::map<std::string, std::string>& on_feature) {
    base_revision = commit(files(base));
    main_revision = commit(files(on_main), base_revision, kMain);
    feature_revision = commit(files(on_feature), base_revision, kFeature);
    // Main's latest goes from the base to main_revision, so the order of these two calls decides
    // where main ends up.
    set_local_latest(base_revision, kMain);
    set_local_latest(main_revision, kMain);
    set_local_latest(feature_revision, kFeature);
    set_stack(kMain, {});
    // Feature's stack names main at base_revision as its branch point; main's own stack is empty.
    set_stack(kFeature, {branch::BranchPoint{base_revision, kMain}});
    check_out(files(on_main), main_revision, kMain);
  }

  MergeResult<MergeStartOutcome> merge_feature(bool no_commit) {
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature";
    request.no_commit = no_commit;
    return call.run(run_merge_start(repo, std::move(request)));
  }

  // A merge carry of the parents `first` and `second` that marks a.txt dirty.
  void store_carry(const Hash32& first, const Hash32& second) {
    merge::MergeCarry carry;
    carry.first_parent = first;
    carry.second_parent = second;
    carry.dirty_paths = {"a.txt"};
    ASSERT_TRUE(call.run(merge::store_merge_carry(*repo, carry)));
  }

  // Gives a default Hash32 when nothing is staged; a failed load throws from value() instead.
  Hash32 staged_anchor() {
    auto staged = call.run(repository::load_staged_anchor(*repo)).value();
    return staged.value_or(Hash32{});
  }
};

}  // namespace vossel::merge_start::diverged_test
