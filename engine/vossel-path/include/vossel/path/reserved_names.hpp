#pragma once
// The engine's own folder names in a working copy. No path that the engine
// takes from outside may name one of them in any component, in any ASCII
// case, with trailing dots or spaces, with an alternate stream (":..."), or
// by its short alias ("vossel~1").

#include <array>
#include <string_view>

namespace vossel::path {

// What a call reports when its repository context names no engine folder.
inline constexpr std::string_view kNoEngineFolderText = "repository context has no dot vossel path";

// In the order they are checked.
inline constexpr std::array<std::string_view, 2> kReservedFolderNames = {".kvt", ".vossel"};

// True when `component` names one of `kReservedFolderNames`: it begins with
// the name, or with the name without its '.' followed by '~' and at least
// one digit (ASCII letters in any case), and what follows is empty, only
// spaces and dots, or reaches ':' after only spaces and dots.
bool names_reserved_folder(std::string_view component);

}  // namespace vossel::path
