#include "tw2/logging/filters.hpp"

#include <gtest/gtest.h>

namespace tw2::logging {
namespace {

struct FilterCase {
  const char* target;
  Level level;
  bool file;
  bool bus;
  int channel;  // index into kChannels, -1 for none
};

const FilterCase kFilterCases[] = {
    {"app", Level::Trace, false, true, 1},
    {"app", Level::Debug, true, true, 1},
    {"app", Level::Error, true, true, 1},
    {"git", Level::Debug, false, true, 0},
    {"git", Level::Info, true, true, 0},
    {"git", Level::Warn, true, true, 0},
    {"vossel", Level::Debug, false, true, 2},
    {"vossel", Level::Info, true, true, 2},
    {"lock_timing", Level::Debug, false, false, 1},
    {"lock_timing", Level::Info, true, false, 1},
    {"gitx", Level::Info, true, true, -1},
    {"application", Level::Debug, true, true, -1},
    {"vosselish", Level::Error, true, true, -1},
    {"lock_timing_x", Level::Info, true, false, -1},
    {"other", Level::Error, false, false, -1},
    {"", Level::Error, false, false, -1},
    {"App", Level::Error, false, false, -1},
    {"tw2_desktop::commands::feedback", Level::Warn, true, true, 1},
    {"tw2_desktop::repos", Level::Debug, true, true, 1},
    {"tw2_desktop", Level::Info, true, true, 1},
    {"tw2_desktop::state", Level::Trace, false, true, 1},
    {"tw2_desktopx", Level::Warn, false, false, -1},
};

TEST(Filters, FileAndBusConsumersAndChannels) {
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    EXPECT_EQ(file_consumer_sees(c.level, c.target), c.file);
    EXPECT_EQ(bus_consumer_sees(c.level, c.target), c.bus);
    const auto channel = channel_for_target(c.target);
    if (c.channel < 0) {
      EXPECT_FALSE(channel.has_value());
    } else {
      ASSERT_TRUE(channel.has_value());
      EXPECT_EQ(*channel, static_cast<std::size_t>(c.channel));
    }
  }
}

TEST(Filters, ChannelTableOrder) {
  ASSERT_EQ(kChannels.size(), 3u);
  EXPECT_EQ(kChannels[0].folder, "git");
  EXPECT_EQ(kChannels[1].folder, "app");
  EXPECT_EQ(kChannels[2].folder, "vossel");
}

}  // namespace
}  // namespace tw2::logging
