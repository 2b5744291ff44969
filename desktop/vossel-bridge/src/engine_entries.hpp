#pragma once
// The engine operations the back end's change side needs and the client
// interface does not offer yet (unstage, branch create and switch): the
// engine's own operations run in the client's call frame. Installed once per
// process, before the first operation that needs them.

namespace tw2::vossel_bridge {

void ensure_engine_entries_installed();

}  // namespace tw2::vossel_bridge
