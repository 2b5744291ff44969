#pragma once
// Whether a file-system path lies inside a folder, by its text alone: the
// test a call makes to learn whether a destination is part of a working copy
// (and so needs the repository's write token).

#include <optional>
#include <string_view>

namespace vossel::path {

// True when `path` is `directory` itself or lies below it. The empty text
// and "." always count as inside. Otherwise both texts are made absolute (a
// text not starting with '/' is taken relative to `current_dir`, the
// process's working directory when nullopt) and lexically normalised, and
// `path` must begin with every '/'-separated component of `directory`, each
// compared without regard to ASCII letter case. A text that cannot be made
// absolute answers false. Nothing on disk is read; links are not followed.
bool path_is_inside(std::string_view path, std::string_view directory,
                    std::optional<std::string_view> current_dir = std::nullopt);

}  // namespace vossel::path
