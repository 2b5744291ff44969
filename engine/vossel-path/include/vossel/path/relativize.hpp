#pragma once
// Turning file-system paths (absolute, or relative to the engine call's
// current directory) into repository-relative path values below a working
// copy root, refusing anything outside the root or naming an engine folder.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// How the root's components are matched against the path's: exactly where
// the file system keeps case apart, case-folded where it folds case (there
// "/Repo" and "/repo" are one folder).
enum class RootCaseRule { Exact, Fold };

// `path` relative to `root`. Both are file-system texts; a text not starting
// with '/' is taken relative to `current_dir` (the process's working
// directory when nullopt). The empty path and "." give the root at once.
// Refused with `InvalidPath`: a text that is not UTF-8 (carrying it decoded
// with replacement characters); a path that does not lie below the root,
// compared component by component under `rule` (carrying the absolute path);
// a rest with a refused component (parse_path.hpp: engine folders, "..",
// drive forms, trailing dots and spaces; carrying the relative text); a rest
// (or its case fold) of 2^32 bytes or more (carrying its first 256 bytes and
// "..."). The rest keeps the path's own spelling.
std::expected<VosselPath, error_set::PathError> relativize_path_under_root(
    std::string_view root, std::string_view path, RootCaseRule rule,
    std::optional<std::string_view> current_dir = std::nullopt,
    std::source_location location = std::source_location::current());

// How names below `root` (absolute) compare on its file system: the I/O
// driver's answer when it says names are used unchanged, else a probe that
// asks whether the root spelled in another case is the same folder. A root
// without ASCII letters, or that cannot be reached, counts as exact.
asio::awaitable<RootCaseRule> probe_root_case_rule(io::IoDriver driver, std::string root);

// relativize_path_under_root with the rule that `root`'s file system calls for.
asio::awaitable<std::expected<VosselPath, error_set::PathError>> relativize_path_under_root_on_disk(
    io::IoDriver driver, std::string root, std::string path, std::optional<std::string> current_dir = std::nullopt);

// The component-wise root strip: the rest of `path` (leading '/' ignored)
// after the components of `lowered_root`, each path component case-folded
// (Fold) or taken as is (Exact) and compared bytewise; nullopt when a
// component differs or the path runs out first. Empty root components are
// skipped. The rest is spelled as in `path`.
std::optional<std::string_view> strip_root_components(std::string_view path, std::string_view lowered_root,
                                                      RootCaseRule rule);

}  // namespace vossel::path
