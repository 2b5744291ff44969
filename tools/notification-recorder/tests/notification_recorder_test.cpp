#include "tw2/tools/notification_recorder.hpp"

#include <gtest/gtest.h>

namespace tw2::tools {
namespace {

// A recorder that ends at once after it took the name stops every time, and
// gives the name back for the next one; a quit that came before its loop ran
// would be lost and the end would wait for ever.
TEST(NotificationRecorder, AnEndRightAfterTheStartStopsTheService) {
  for (int round = 0; round < 300; ++round) {
    NotificationRecorder recorder;
    ASSERT_TRUE(recorder.owned()) << "round " << round;
  }
}

}  // namespace
}  // namespace tw2::tools
