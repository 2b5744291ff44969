# Sources (relative to the source root; an entry ending in "/" stands for a
# whole folder) that compile alone in unity builds because they define a
# helper whose name another file of the same target also gives internal
# linkage (an error, or worse, a silent overload, in one batch).
# An entry ending in "@N" shares batch N with the target's other "@N" entries
# instead: those files define no file-scope name in common (checked by their
# declarations at the start of a line; a clash is found as a compile error
# or, for a helper overloaded by accident, possibly not at all, so an entry
# that defines a helper of the same name as another "@N" entry gets its own N).
set(TW2_UNITY_SKIP
    libs/tw2-file-metadata/src/extractors/gerber/geometry.cpp@1
    libs/tw2-file-metadata/src/extractors/gerber/macro.cpp@1
    libs/tw2-file-metadata/src/extractors/gerber/raster.cpp@1
    libs/tw2-file-metadata/src/extractors/kicad/drawing_sink.cpp@2
    libs/tw2-file-metadata/src/extractors/kicad/schematic_symbols.cpp@1
    libs/tw2-git-service/src/actions/include_dropped.cpp@1
    libs/tw2-file-metadata/src/extractors/gerber/interpreter.cpp@2
    libs/tw2-file-metadata/src/extractors/gerber/number_format.cpp@1
    libs/tw2-file-metadata/src/extractors/kicad/svg_writer.cpp@1
    libs/tw2-git-service/src/actions/switch_branch.cpp@1
    libs/tw2-git/src/branches.cpp@1
    libs/tw2-git/src/commit_files.cpp
    libs/tw2-git/src/failure_helpers.cpp@1
    libs/tw2-git/src/provider/conflicts.cpp@1
    libs/tw2-git/src/provider/pull_state.cpp@1
    libs/tw2-git/src/provider/pull_submodules.cpp@1
    libs/tw2-git/src/provider/submodule_moves.cpp@1
    libs/tw2-git/src/submodule_rules.cpp@1
    libs/tw2-git/src/history.cpp@1
    libs/tw2-git/src/provider/submodule_update_one.cpp@1
    desktop/commands/context/src/vossel_auth.cpp
    desktop/commands/records/src/view_fields.cpp
    engine/vossel-repository/src/repository/instances.cpp@1
    engine/vossel-repository/src/repository/open_repository.cpp@1
    tools/vossel-host/identity/identity_provider.cpp
)
