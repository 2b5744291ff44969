#pragma once
// The project database's names for the program's one SQLite owner
// (tw2/sqlite/database.hpp), which the preview cache shares.

#include "tw2/sqlite/database.hpp"

namespace tw2::projects {

using SqliteError = tw2::sqlite::Error;
using SqliteDatabase = tw2::sqlite::Database;
using SqliteStatement = tw2::sqlite::Statement;
template <typename T>
using SqliteResult = tw2::sqlite::Result<T>;

}  // namespace tw2::projects
