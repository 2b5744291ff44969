# Seconds each long test took in a whole test run on two processors (ctest -j8,
# main 3d75b4d1). ctest starts tests in descending cost; a fresh clone has no
# timing history of its own, and without these it starts them in the order the
# folders declare them, so a long test started near the end is the run's last
# stretch (the sync tests' second shard, 230 s, started 89th of 124). Only the
# order depends on them: a stale figure makes no test fail. Tests not listed
# cost nothing and start after these.
set(TW2_TEST_COSTS
    tw2-desktop-app=354 vossel-client=282 vossel-merge-start=274 vossel-sync/1=230 tw2-vossel-bridge=223
    tw2-commands-vcs=206 tw2-git/0=186 vossel-commit=149 tw2-e2e=129 vossel-realize=124 tw2-git/1=124
    tw2-git-service/0=121 vossel-file-calls=119 vossel-store/0=117 tw2-git/2=117 vossel-grpc=116
    tw2-vossel=114 tw2-file-metadata/0=103 tw2-operations=96 tw2-git/3=96 tw2-git-service/1=96
    vossel-clone=94 tw2-projects=83 vossel-state/0=76 vossel-repository=67 tw2-commands-timeline=67
    vossel-store/1=65 vossel-index=56 vossel-status=54 tw2-desktop-app-media=51 tw2-commands-stacked=50
    vossel-file-ops=49 vossel-quic=48 vossel-scan=47 vossel-sync/0=42 tw2-vossel-service=42)

# Gives `test` (declared in the calling folder) its cost from the list.
function(tw2_test_cost test)
  foreach(entry IN LISTS TW2_TEST_COSTS)
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_2})
    endif()
  endforeach()
endfunction()
