/*
 * Finds the MediaInfo shared library and loads it at run time, so the program can start without
 * it. load opens the file, resolves the entry points, then creates one handle that lives as long
 * as the object. Any failure on the way gives null, and the destructor undoes whatever had been
 * set up by then.
 */
#include "tw2/file_metadata/provider/mediainfo_library.hpp"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>

#include <system_error>

namespace tw2::file_metadata {

namespace {
// dlsym returns an untyped address; the cast gives it the type of the field it fills. False means
// the symbol was not found.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}
}  // namespace

std::optional<std::filesystem::path> system_mediainfo_folder() {
  void* library = ::dlopen(kMediaInfoLibraryFile, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  char origin[PATH_MAX + 1] = {};
  // The folder is copied into origin while the library is still open, since dlinfo needs a live
  // handle; the text stays valid after dlclose.
  const bool found = ::dlinfo(library, RTLD_DI_ORIGIN, origin) == 0 && origin[0] != '\0';
  ::dlclose(library);
  if (!found) return std::nullopt;
  return std::filesystem::path(origin);
}

std::shared_ptr<MediaInfoLibrary> MediaInfoLibrary::load(const std::filesystem::path& folder) {
  const auto file = folder / kMediaInfoLibraryFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  // RTLD_NOW makes unresolved references fail here, where null can be returned, rather than at a
  // later call.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  std::shared_ptr<MediaInfoLibrary> lib(new MediaInfoLibrary());
  lib->library_ = library;  // the destructor deletes the handle and unloads
  // Every entry point is resolved before a handle exists: a handle made
  // first could not be deleted when a later symbol is missing, and would be
  // left behind in an unloaded library.
  const bool all = resolve(library, "MediaInfoA_New", lib->new_fn) && resolve(library, "MediaInfoA_Delete", lib->delete_fn) &&
                   resolve(library, "MediaInfoA_Option", lib->option) &&
                   resolve(library, "MediaInfoA_Open_Buffer_Init", lib->open_buffer_init) &&
                   resolve(library, "MediaInfoA_Open_Buffer_Continue", lib->open_buffer_continue) &&
                   resolve(library, "MediaInfoA_Open_Buffer_Continue_GoTo_Get", lib->open_buffer_continue_goto_get) &&
                   resolve(library, "MediaInfoA_Open_Buffer_Finalize", lib->open_buffer_finalize) &&
                   resolve(library, "MediaInfoA_Get", lib->get) && resolve(library, "MediaInfoA_Close", lib->close);
  if (!all) return nullptr;
  lib->handle_ = lib->new_fn();
  if (lib->handle_ == nullptr) return nullptr;
  lib->option(lib->handle_, "Internet", "No");
  lib->option(lib->handle_, "setlocale_LC_CTYPE", "");
  return lib;
}

MediaInfoLibrary::~MediaInfoLibrary() {
  // The handle goes first, because delete_fn is code inside the library that the next line
  // unloads.
  if (handle_ != nullptr && delete_fn != nullptr) delete_fn(handle_);
  if (library_ != nullptr) ::dlclose(library_);
}

}  // namespace tw2::file_metadata
