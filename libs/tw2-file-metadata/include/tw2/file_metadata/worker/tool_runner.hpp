#pragma once
// Running a tool of the application's tools folder once and waiting for it,
// and the temporary folder in which the worker-based extractors work.
// Both block their caller; call from a scheduler worker thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Runs `tools_folder`/`tool` with `args` (standard input and output to
// /dev/null, standard error captured), polling every 100 ms. A start that
// finds the executable busy (still open for writing) is retried 5 times, 10 ms
// apart. Success: exit status 0 and a file at `expected_output`.
// Errors (failed() texts): "tool not found: <path>", "spawn <tool>: <system
// text>", "wait <tool>: <system text>", "<tool> produced no output at
// <path>", "<tool> exited with <code>: <trimmed standard error>" (code -1
// for a signal); crashed() when the time limit passes (the tool is killed).
std::expected<void, ExtractError> run_tool_once(const std::filesystem::path& tools_folder, std::string_view tool,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& expected_output,
                                                std::chrono::seconds timeout);

// A fresh folder in the system's temporary directory (name prefix ".tmp"),
// removed with everything in it when the object goes away.
class ExtractionFolder {
 public:
  // Errors: io() with the system's text.
  static std::expected<ExtractionFolder, ExtractError> create();
  ExtractionFolder(ExtractionFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ExtractionFolder& operator=(ExtractionFolder&&) = delete;
  ExtractionFolder(const ExtractionFolder&) = delete;
  ~ExtractionFolder();
  const std::filesystem::path& path() const { return path_; }
  // The given path, or `bytes` written to "input.<extension>" here ("input"
  // without an extension). Errors: io() with the system's text.
  std::expected<std::filesystem::path, ExtractError> source(std::optional<std::string_view> path,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::string_view extension) const;

 private:
  explicit ExtractionFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tw2::file_metadata
