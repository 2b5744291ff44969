#pragma once
// Where the commit code logs.

namespace vossel::commit {

inline constexpr const char* kCommitLogTarget = "vossel_revision::commit";

}  // namespace vossel::commit
