#pragma once
// Looking for a newer release, downloading and verifying it, and installing
// it by swapping the program's install folder.
//
// Manifest (JSON): "version", "notes", "pub_date", and either "platforms"
// keyed by "<target>-<arch>" (each with "url" and "signature") or a top-level
// "url" and "signature". Status 204 means nothing is offered.
// The archive is a gzip-compressed tar of the install folder's content.
// Blocking functions; any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tw2::updater {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform);

// True when `candidate` (dotted numbers, an optional leading "v") is above `current`.
bool version_newer(std::string_view candidate, std::string_view current);

struct UpdaterConfig {
  std::string endpoint;  // "{{target}}" and "{{arch}}" are filled in
  std::string pubkey;    // base64 of the public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (tests' own CA)
  std::chrono::seconds timeout{300};
  // Watched while a request is under way: a stop ends the check at once with
  // "the update check was cancelled", so quitting never waits for a slow host.
  std::stop_token stop;
};

struct ReadyRelease {
  Release release;
  std::string payload;  // the archive, signature verified
};

// Nothing when no newer release is offered; an error for network, manifest,
// download or signature problems.
std::expected<std::optional<ReadyRelease>, std::string> check_and_download_update(const UpdaterConfig& config);

// Unpacks `payload` into a new folder "<install_dir>.new-XXXXXX" beside
// `install_dir`, checks that it holds `required_entry`, then exchanges it with
// the install folder in one rename, so the install path holds a whole program
// at every instant, even when the process is killed (the old folder is then
// removed). Where the file system refuses the exchange, two renames do it and
// a failed second one puts the old folder back. On failure the install folder
// is unchanged. Folders of exactly that naming left by a killed install are
// removed first, after putting back an old version stranded in one.
std::expected<void, std::string> install_archive(std::string_view payload, const std::filesystem::path& install_dir,
                                                 std::string_view required_entry);

// One rename as renameat2 makes it, `flags` 0 or RENAME_EXCHANGE: 0, or the errno.
using RenameStep =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;

// The same with every rename of the install made through `rename`, so that a
// test can refuse or fail one of them.
std::expected<void, std::string> install_archive(std::string_view payload, const std::filesystem::path& install_dir,
                                                 std::string_view required_entry, const RenameStep& rename);

}  // namespace tw2::updater
