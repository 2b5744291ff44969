#pragma once
// For tests only; the program installs nothing here. The frame of
// call_frame.hpp calls the installed hook once each engine call is under way
// (started, with the operation's cancellation already watched), with the
// call's log name, on the thread that runs the call. A test that cancels the
// operation from the hook stops it inside that very call.

#include <functional>
#include <string_view>

#include "vossel/client/call.hpp"

namespace tw2::vossel {

using EngineCallStartedHook = std::function<void(std::string_view name)>;

// Installs `hook` (empty: none) and returns the one it replaces. The hook is
// never called while a later install runs; it must not install one itself.
EngineCallStartedHook install_engine_call_started_hook(EngineCallStartedHook hook);

// The same for each event an engine call delivers, after the frame has taken
// it, on the engine thread that delivers it: a test that cancels from it
// stops the operation at that point of the call's work.
using EngineCallEventHook = std::function<void(std::string_view name, const ::vossel::client::VosselEvent& event)>;
EngineCallEventHook install_engine_call_event_hook(EngineCallEventHook hook);

}  // namespace tw2::vossel
