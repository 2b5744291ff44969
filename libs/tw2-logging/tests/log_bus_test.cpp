#include "tw2/logging/log_bus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tw2::logging {
namespace {

using namespace std::chrono_literals;

std::uint64_t publish_text(LogBus& bus, const std::string& message, Level level = Level::Info,
                           std::string_view target = "app") {
  const std::vector<Field> fields{{"message", DebugText{message}}};
  return bus.publish(Event{level, target, fields});
}

TEST(LogBus, RingKeepsTheNewest5000) {
  LogBus bus;
  for (int i = 0; i < 5001; ++i) publish_text(bus, "m" + std::to_string(i));
  const auto records = bus.snapshot();
  ASSERT_EQ(records.size(), 5000u);
  EXPECT_EQ(records.front().id, 1u);
  EXPECT_EQ(records.back().id, 5000u);
  EXPECT_EQ(records.front().message, "m1");
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].id, records[i - 1].id + 1);
}

TEST(LogBus, ClearKeepsTheIdSequence) {
  LogBus bus;
  for (int i = 0; i < 3; ++i) publish_text(bus, "before");
  bus.clear();
  EXPECT_TRUE(bus.snapshot().empty());
  publish_text(bus, "after");
  const auto records = bus.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 3u);
  EXPECT_EQ(records[0].message, "after");
}

TEST(LogBus, RecordTextsFromEveryFieldKind) {
  LogBus bus;
  const std::vector<Field> fields{
      {"remote", std::string("https://me:hunter2@example.com/repo.git")},
      {"count", std::int64_t{-12}},
      {"size", std::uint64_t{18'446'744'073'709'551'615ull}},
      {"ratio", 0.25},
      {"big", 1e21},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"ok", true},
      {"dbg", DebugText{"Some(3)"}},
      {"count", std::int64_t{7}},
  };
  const auto before = std::chrono::system_clock::now();
  bus.publish(Event{Level::Warn, "git", fields});
  const auto records = bus.snapshot();
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& r = records[0];
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.level, Level::Warn);
  EXPECT_EQ(r.target, "git");
  EXPECT_GE(r.ts_ms, unix_millis(before) - 1);
  const std::map<std::string, std::string> expected{
      {"remote", "https://[REDACTED]@example.com/repo.git"},
      {"count", "7"},
      {"size", "18446744073709551615"},
      {"ratio", "0.25"},
      {"big", "1000000000000000000000"},
      {"nan", "NaN"},
      {"inf", "-inf"},
      {"ok", "true"},
      {"dbg", "Some(3)"},
  };
  EXPECT_EQ(r.fields, expected);
}

TEST(LogBus, MessageIsRedacted) {
  LogBus bus;
  publish_text(bus, "clone with Authorization: Basic Zm9vOmJhcg==");
  EXPECT_EQ(bus.snapshot().at(0).message, "clone with Authorization: [REDACTED]");
}

TEST(LogBus, JsonFormHasSixKeysInOrderAndSortedFields) {
  LogRecord r;
  r.id = 42;
  r.ts_ms = -5;
  r.level = Level::Trace;
  r.target = "vossel";
  r.message = "hi";
  r.fields = {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}};
  EXPECT_EQ(log_record_json(r).dump(),
            "{\"id\":42,\"ts_ms\":-5,\"level\":\"trace\",\"target\":\"vossel\",\"message\":\"hi\","
            "\"fields\":{\"alpha\":\"2\",\"mid\":\"3\",\"zeta\":\"1\"}}");
  nlohmann::ordered_json via_adl = r;
  EXPECT_EQ(via_adl, log_record_json(r));
  const char* names[] = {"trace", "debug", "info", "warn", "error"};
  for (int i = 0; i < 5; ++i) {
    r.level = static_cast<Level>(i);
    EXPECT_EQ(log_record_json(r)["level"], names[i]);
  }
}

TEST(LogBus, PublishWithoutSubscriberStillStores) {
  LogBus bus;
  publish_text(bus, "lonely");
  EXPECT_EQ(bus.snapshot().size(), 1u);
}

TEST(LogBus, SubscriberGetsOnlyLaterRecords) {
  LogBus bus;
  publish_text(bus, "early");
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
  publish_text(bus, "late");
  auto got = rx.recv(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message, "late");
  EXPECT_EQ(got->id, 1u);
  auto none = rx.recv(20ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, RecvError::Kind::Timeout);
}

TEST(LogBus, LaggingReceiverIsToldThenContinues) {
  LogBus bus;
  auto rx = bus.subscribe();
  for (int i = 0; i < 1500; ++i) publish_text(bus, std::to_string(i));
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(first.error().missed, 1500u - LogBus::kBroadcastCapacity);
  EXPECT_EQ(first.error().message(), "lagged by 476");
  for (std::uint64_t id = 476; id < 1500; ++id) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(r->id, id);
  }
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(LogBus, ReceiverOutlivingTheBusReadsBufferThenClosed) {
  auto bus = std::make_unique<LogBus>();
  auto rx = bus->subscribe();
  publish_text(*bus, "last");
  bus.reset();
  auto r = rx.recv(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "last");
  EXPECT_EQ(rx.recv(10s).error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
}

// Many publishers and several live subscribers: each subscriber sees ids in
// increasing order, and every gap is exactly one it was told about.
TEST(LogBus, ConcurrentPublishersAndSubscribers) {
  LogBus bus;
  constexpr int kPublishers = 6, kPerPublisher = 3000, kSubscribers = 3;
  constexpr std::uint64_t kTotal = kPublishers * kPerPublisher;

  struct Seen {
    std::uint64_t received = 0, missed = 0;
    bool in_order = true;
  };
  std::vector<Seen> seen(kSubscribers);
  std::vector<LogReceiver> receivers;
  for (int s = 0; s < kSubscribers; ++s) receivers.push_back(bus.subscribe());

  std::vector<std::thread> readers;
  for (int s = 0; s < kSubscribers; ++s) {
    readers.emplace_back([&, s] {
      std::uint64_t expected = 0;
      while (expected < kTotal) {
        auto r = receivers[s].recv(60s);
        if (r) {
          if (r->id != expected) seen[s].in_order = false;
          expected = r->id + 1;
          ++seen[s].received;
        } else if (r.error().kind == RecvError::Kind::Lagged) {
          seen[s].missed += r.error().missed;
          expected += r.error().missed;
        } else {
          seen[s].in_order = false;
          return;
        }
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kPerPublisher; ++i) publish_text(bus, "x");
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();

  for (int s = 0; s < kSubscribers; ++s) {
    EXPECT_TRUE(seen[s].in_order) << s;
    EXPECT_EQ(seen[s].received + seen[s].missed, kTotal) << s;
  }
  const auto records = bus.snapshot();
  ASSERT_EQ(records.size(), LogBus::kRingCapacity);
  EXPECT_EQ(records.back().id, kTotal - 1);
}

}  // namespace
}  // namespace tw2::logging
