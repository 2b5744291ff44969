#pragma once
// Small fixtures the media tests share: files with given bytes, and GLB
// containers built from a JSON text.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/logging/event.hpp"

// Included here, ahead of the screen-capture tests' X11 headers in the same
// batch, whose macros ("Status", "None") break them.
#include "tw2/git/runner.hpp"
#include "tw2/git_service/metadata_updates.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/tree_stats.hpp"

namespace tw2::commands::media::test_support {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string u32le(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}

inline std::uint32_t u32_at(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// What `git -C dir <args>` prints, its last line feeds cut; "" when git fails.
inline std::string git_output(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A GLB with the given JSON text and, when `bin` is not empty, a BIN chunk.
inline std::string make_glb(const std::string& json_text, const std::string& bin = {}) {
  std::string chunk = bin.empty() ? "" : u32le(std::uint32_t(bin.size())) + "BIN" + std::string(1, '\0') + bin;
  return "glTF" + u32le(2) + u32le(std::uint32_t(20 + json_text.size() + chunk.size())) +
         u32le(std::uint32_t(json_text.size())) + "JSON" + json_text + chunk;
}

// The messages of the log events `keep` accepts (every event when empty), in
// the order they came; any thread.
class MessageLog : public logging::Collector {
 public:
  using Keep = std::function<bool(const logging::Event&, std::string_view message)>;
  explicit MessageLog(Keep keep = {}) : keep_(std::move(keep)) {}
  void collect(const logging::Event& event) override {
    if (event.fields.empty()) return;
    const auto* text = std::get_if<logging::DebugText>(&event.fields.front().value);
    if (!text || (keep_ && !keep_(event, text->text))) return;
    std::lock_guard lock(mutex_);
    messages_.push_back(text->text);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int count(std::string_view message) {
    std::lock_guard lock(mutex_);
    return int(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  const Keep keep_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace tw2::commands::media::test_support
