# Sources (relative to the source root; an entry ending in "/" stands for a
# whole folder) that compile alone in unity builds because they define a
# helper whose name another file of the same target also gives internal
# linkage (an error, or worse, a silent overload, in one batch).
set(TW2_UNITY_SKIP
    engine/vossel-base/src/bucket_table_disk.cpp
    engine/vossel-base/tests/growvec_test.cpp
    engine/vossel-base/tests/shutdown_test.cpp
    engine/vossel-content/tests/store_target_test.cpp
    engine/vossel-defrag/src/tree_walk.cpp
    engine/vossel-error-set/tests/error_record_test.cpp
    engine/vossel-index/tests/group_commit_test.cpp
    engine/vossel-mutable/src/group_commit.cpp
    engine/vossel-mutable/src/open_mutable_store.cpp
    engine/vossel-mutable/tests/bucket_files_test.cpp
    engine/vossel-pack/tests/packfile_read_test.cpp
    engine/vossel-pack/tests/remove_store_path_test.cpp
    engine/vossel-path/src/rebase.cpp
    engine/vossel-path/src/relativize.cpp
    engine/vossel-path/tests/case_variation_test.cpp
    engine/vossel-path/tests/working_copy_fs_test.cpp
    engine/vossel-read/tests/chunk_read_ahead_test.cpp
    engine/vossel-revision/tests/link_lookup_test.cpp
    engine/vossel-storage/tests/path_status_task_test.cpp
    engine/vossel-state/tests/dirty_subtree_paths_test.cpp
    engine/vossel-store/src/
    engine/vossel-store/tests/evict_oldest_test.cpp
    engine/vossel-store/tests/obliterate_evict_concurrency_test.cpp
    engine/vossel-store/tests/obliterate_test.cpp
    engine/vossel-store/tests/open_store_test.cpp
    engine/vossel-store/tests/verify_store_test.cpp
    engine/vossel-util/tests/fan_out_test.cpp
    engine/vossel-write/tests/put_payload_test.cpp
    engine/vossel-write/tests/write_content_test.cpp
    engine/vossel-write/tests/write_tracker_test.cpp
    libs/tw2-git/src/
    libs/tw2-git/tests/
    libs/tw2-ignore/src/ignore_writer.cpp
    libs/tw2-settings/src/project_settings.cpp
    libs/tw2-vcs/tests/project_watcher_test.cpp
)
