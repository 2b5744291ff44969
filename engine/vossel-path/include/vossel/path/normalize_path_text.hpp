#pragma once
// Path text normalisation for paths typed by users, written by Windows clients
// or handed over by other programs: one canonical text form before a path is
// compared, stored or resolved. Pure text work: nothing on disk is consulted,
// links are not followed.

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::path {

// Rewrites `path` in place, in this order: drops every "\\?\" (verbatim) and
// then every "\\.\" (device) prefix; turns "\" into "/"; collapses runs of
// "/"; replaces "/./" by "/" until none is left; strips leading "./" and
// trailing "/." repetitions (only from texts longer than one character; a
// text that starts with "/" keeps that "/", so "/." gives "/"); and,
// when ".." occurs anywhere, resolves ".." against the preceding component
// with a stack, dropping empty components and keeping a leading "/". A ".."
// that cannot be resolved stays ("a/../.." gives ".."). Never fails.
void normalize_path_string(std::string& path);

// The normalised `path` made absolute: returned as it is when it starts with
// "/"; otherwise joined onto `base` (a "/" inserted unless `base` ends with
// one) or, without a base, onto the current working directory. The joined
// result is not normalised again. Fails with `InvalidPath` when the
// normalised relative text still begins with a ".." component, since it
// would leave its base; and with `Internal` whose context is "getting the
// current working directory" when that directory cannot be read.
std::expected<std::string, error_set::PathError> absolutize_path_from_cwd(
    std::string_view path, std::optional<std::string_view> base = std::nullopt);

}  // namespace vossel::path
