#pragma once
// The program's own front end (the frontend/ folder), packed at build time.

#include "tw2/asset_table/asset_table.hpp"

namespace tw2::frontend_assets {

// The table of the built front end; constant, valid for the whole process.
const tw2::asset_table::FrontEndAssetTable& asset_table();

}  // namespace tw2::frontend_assets
