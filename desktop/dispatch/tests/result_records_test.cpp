/*
 * Compares the exact JSON text of dispatch result records, so a renamed, reordered or omitted key
 * fails, as does an empty optional not written as null.
 */
#include "tw2/dispatch/result_records.hpp"

#include <gtest/gtest.h>

namespace tw2::dispatch {
namespace {

TEST(ResultRecords, KeysInOrderAndNullsWritten) {
  EXPECT_EQ(to_ordered_json(FfmpegStatus{}).dump(),
            R"({"available":false,"path":null,"version":null,"encoder":null,"manual_path":null,"manual_path_valid":null,"disabled":false})");
  EXPECT_EQ(to_ordered_json(RestoreCounts{}).dump(), R"({"restored":0,"skipped":0})");
  EXPECT_EQ(to_ordered_json(FileContentReply{std::nullopt, true, 12}).dump(), R"({"content":null,"is_binary":true,"size":12})");
  // Byte 0xFF is never valid UTF-8, so U+FFFD (EF BF BD) replaces it; size stays the given 2
  // although the text is now four bytes.
  EXPECT_EQ(to_ordered_json(FileContentReply{"a\xff", false, 2}).dump(), "{\"content\":\"a\xEF\xBF\xBD\",\"is_binary\":false,\"size\":2}");
  EXPECT_EQ(to_ordered_json(SpinePrepareResult{{}, "4.2", false}).dump(), R"({"skeletons":[],"export_version":"4.2","spine_installed":false})");
  // Key spelling is mixed here: failedRepo is camel case, unlike total_count below.
  EXPECT_EQ(to_ordered_json(StackedCommitOutcome{"done", {"a"}, {}, {}, {}, {}, {}, {}}).dump(),
            R"({"outcome":"done","committed":["a"],"pushed":[],"failedRepo":null,"message":null,"errorEnvelope":null,"conflictingPaths":[],"submodules":{}})");
  // A page without entries still carries its totals.
  CommitFilesPage past_end;
  past_end.total_count = 7;
  past_end.summary.added = 7;
  EXPECT_EQ(to_ordered_json(past_end).dump(),
            R"({"entries":[],"total_count":7,"summary":{"additions":0,"deletions":0,"modified":0,"added":7,"deleted":0,"renamed":0}})");
  // No conflict still gives an object, not a bare null.
  EXPECT_EQ(stash_apply_result_json(std::nullopt).dump(), R"({"conflict":null})");
}

}  // namespace
}  // namespace tw2::dispatch
