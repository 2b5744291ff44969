#pragma once
// The engine's offline probe fixed to "online" for the window tests that use
// the loopback host (the test machine may have no interface but loopback),
// or probing again. Kept out of the test batches: the engine adapter's
// namespace `tw2::vossel` would hide `::vossel` from the other test files.

namespace tw2::desktop::test {

void fix_machine_online(bool fixed);

}  // namespace tw2::desktop::test
