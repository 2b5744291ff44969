#pragma once
// Everything of the engine's traced errors in one include.

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/dyn_error.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/kind_id.hpp"
#include "vossel/error_set/quic_status.hpp"
#include "vossel/error_set/storage_errors.hpp"
#include "vossel/error_set/traced_error.hpp"
