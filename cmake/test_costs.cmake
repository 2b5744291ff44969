# Seconds each long test took in a whole test run with the temporary folders
# on a RAM file system, as .ci/run has them (ctest -j8, main 5d68f008). ctest
# starts tests in descending cost; a fresh clone has no timing history of its
# own, and without these it starts them in the order the folders declare
# them, so a long test started near the end is the run's last stretch. Only
# the order depends on them: a stale figure makes no test fail. Tests not
# listed cost nothing and start after these.
set(TW2_TEST_COSTS
    tw2-desktop-app=113 tw2-file-metadata/0=81 vossel-client=75 tw2-e2e=68 tw2-git-service/1=57 tw2-vossel=52
    tw2-vossel-bridge=48 tw2-commands-stacked=44 vossel-sync/1=44 tw2-commands-vcs=42 vossel-merge-start=39
    tw2-git-service/0=38 tw2-projects=34 vossel-store/0=34 tw2-git/1=34 tw2-git/2=34 tw2-git/0=33 vossel-grpc=33
    tw2-git/3=27 vossel-quic=24 tw2-vcs=24 vossel-commit=23 vossel-state/0=21 vossel-index=20 vossel-file-calls=20
    tw2-desktop-app-media=19 tw2-operations=19 vossel-pack=17 vossel-service-link=17 tw2-file-metadata/1=16
    vossel-realize=16 vossel-base=15)

# Gives `test` (declared in the calling folder) its cost from the list.
function(tw2_test_cost test)
  foreach(entry IN LISTS TW2_TEST_COSTS)
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_2})
    endif()
  endforeach()
endfunction()
