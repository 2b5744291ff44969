#pragma once
// The engine's whole public interface in one include: the call shape and
// records (call.hpp, globals.hpp), delegation, and every area's operations.

#include "vossel/client/auth.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/delegation.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
