#pragma once
// The text-or-binary view of one file version as the content commands reply
// it (`content`, `is_binary`, `size`), over the repository service's one text
// decoder, with the Git LFS pointer check in front for stored versions.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tw2/git_service/file_text.hpp"

namespace tw2::commands::vcs {

using FileContent = git_service::FileTextContent;

// {"content": text or null, "is_binary", "size"}: the reply itself; text
// that is not UTF-8 is sent with U+FFFD in place of the bad bytes.
nlohmann::ordered_json file_content_json(FileContent content);

// A version-1 Git LFS pointer counts as binary with the size it records;
// anything else is decoded by its bytes and the path's extension.
FileContent lfs_pointer_or_content(const std::filesystem::path& path, std::string bytes);

// The content judged from the first bytes of a file above the text limit:
// never text; binary by name, or by its head when it holds no byte-order mark.
FileContent head_only_content(const std::filesystem::path& path, std::string_view head, std::uint64_t size);

// "wc:<size>_<mtime ms>:<path text>", following links; none when the
// metadata cannot be read.
std::optional<std::string> working_copy_content_locator(const std::filesystem::path& file, std::string_view path_text);

}  // namespace tw2::commands::vcs
