#pragma once
// A committed repository instance for the file-info and file-history tests:
// files written into the working copy, staged and committed with the real
// steps; the public calls run inside the instance's engine call context and
// hand back their record and the events they sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_commit.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::file_ops::test {

namespace fs = std::filesystem;

inline const repository::InstanceIds kInstanceIds{repository::RepositoryId{0x46, 0x49, 0x32},
                                                  repository::InstanceId{0x49, 0x4E, 0x46}};

struct CallOutcome {
  std::int32_t code = 0;
  std::string message;
  std::vector<storage::EngineEvent> events;
};

class CommittedInstance : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  sync::test::LocalInstance instance{dir / "work", kInstanceIds};
  const fs::path& work() { return instance.work(); }

  void put(const std::string& path, const std::string& content) {
    fs::create_directories((work() / path).parent_path());
    vossel::testing::write_file(work() / path, content);
  }
  void stage_all() { ASSERT_EQ(instance.stage_all(), ""); }
  // Stages everything and commits it; the new revision's id.
  state::Hash32 commit_all(const std::string& message) {
    EXPECT_EQ(instance.stage_all(), "");
    auto committed = instance.commit(message);
    EXPECT_TRUE(committed.has_value());
    return committed ? *committed : state::Hash32{};
  }

  CallOutcome finish(error_set::VosselCallError record) {
    CallOutcome out;
    out.code = record.code;
    if (record.message.ptr) out.message.assign(record.message.ptr, record.message.len);
    error_set::free_error_record(record);
    out.events = instance.call().events();
    return out;
  }

  template <class Payload>
  static std::vector<const Payload*> payloads(const std::vector<storage::EngineEvent>& events, std::uint32_t kind) {
    std::vector<const Payload*> out;
    for (const auto& e : events)
      if (e.kind == kind)
        if (auto p = e.payload_as<Payload>()) out.push_back(p);
    return out;
  }
};

}  // namespace vossel::file_ops::test
