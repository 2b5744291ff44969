#pragma once
// Reading and storing settings files.
//
// Readers use `load_ini`: a damaged settings file reads as one in which
// nothing is set. Every read-modify-write uses `load_ini_for_update`, so a file
// that exists but cannot be read is never overwritten by a save.

#include <expected>
#include <filesystem>

#include "tw2/settings/ini_document.hpp"
#include "tw2/settings/settings_error.hpp"

namespace tw2::settings {

// The document of the file; an empty document when the file is missing,
// unreadable or not valid UTF-8. Never fails; takes no lock.
IniDocument load_ini(const std::filesystem::path& path);

// The document of the file; an empty document when no file exists at `path`.
// Any other failure (permission, a folder, invalid UTF-8) is a `Read` error.
std::expected<IniDocument, SettingsError> load_ini_for_update(const std::filesystem::path& path);

// Replaces the file with the rendered document, atomically: the text goes to
// a new file in the same folder, is flushed to disk and renamed over the old
// one, then the folder is synced, so a crash leaves either the old or the new
// file. An existing file's permission bits are kept (new files: 0666 before
// umask); a symbolic link is followed and its target replaced. Creates missing
// parent folders. An empty document where no file exists writes nothing. On
// failure the old file is untouched and no temporary file remains.
// After a successful save, temporary files ".<name>.tmp-<pid>-<n>" in the
// folder that a killed writer left (its process no longer runs, the file is
// older than this save) are removed.
// Callers serialise writers of one file (see settings_file_lock.hpp).
std::expected<void, SettingsError> store_ini(const std::filesystem::path& path,
                                             const IniDocument& document);

}  // namespace tw2::settings
