#pragma once
// The back end's clone entry, which the engine's client interface does not
// offer yet: the engine's own clone run in the client's call frame, reaching
// the server of a "grpc" or "grpcs" address through the repository,
// revision and storage services. Installed once per process.

namespace tw2::vossel_bridge {

void ensure_clone_entry_installed();

}  // namespace tw2::vossel_bridge
