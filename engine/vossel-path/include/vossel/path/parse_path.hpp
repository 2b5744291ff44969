#pragma once
// Turning text from outside the engine (command arguments, link records,
// configuration values) into path values, and placing a path value below a
// directory on disk. Every refusal is `InvalidPath` carrying the offending
// text, traced at the refusing call.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// Parses `text` into a repository-relative path: drops leading and trailing
// '/', turns '\' into '/' and collapses runs of '/', drops leading "./"
// pairs. The empty text, "/", "." and "./" give the root; "a/./b" stays.
// Refused: a NUL or other control byte (below 0x20, or 0x7F); a first
// character followed by ':' (a drive prefix); a ".." component; a text that
// still begins with '/' after normalisation (it came from a leading '\').
// A text (or its case fold) of 2^32 bytes or more is refused, carrying its
// first 256 bytes and "...". The error carries the text as it stood at the
// refusing step.
std::expected<VosselPath, error_set::PathError> parse_repo_relative_path(
    std::string_view text, std::source_location location = std::source_location::current());

// True when one component of a path is one the engine never places on disk:
// a name of the engine's own folders (reserved_names.hpp), or a component
// containing '/', '\', a control byte or ":$", or with ':' as its second
// character, or ending in ' ', '.' or ':'. The empty component passes.
bool refused_path_component(std::string_view component);

// True when the repository-relative path `path` must never be written to
// disk: it begins with '/', holds a backslash anywhere, or one of its components is
// refused as `refused_path_component` says. The empty path and empty
// components between two '/' pass.
bool repo_path_is_refused(std::string_view path);

// `base` joined with the display text of `path` ('/' added unless `base` is
// empty or ends with '/'). Refused when the text could name anything outside
// `base` or an engine folder: a leading '/', '\', a refused component.
std::expected<std::string, error_set::PathError> join_repo_path_onto_base(
    const VosselPath& path, std::string_view base, std::source_location location = std::source_location::current());

}  // namespace vossel::path
