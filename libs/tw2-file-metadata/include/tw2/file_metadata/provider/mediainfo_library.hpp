#pragma once
// The MediaInfo library loaded at run time from a folder given at start-up,
// with one handle created and configured for in-memory parsing. Owned by the
// media-property extractor; calls through one handle must not overlap (the
// owner serialises them).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tw2::file_metadata {

// The library's file name in its folder (Debian's libmediainfo0v5 installs
// it under this name).
inline constexpr const char* kMediaInfoLibraryFile = "libmediainfo.so.0";

// The folder the system's dynamic loader finds the library in, when it is
// installed; what the program uses when it bundles none of its own.
std::optional<std::filesystem::path> system_mediainfo_folder();

class MediaInfoLibrary {
 public:
  using NewFn = void* (*)();
  using DeleteFn = void (*)(void*);
  using OptionFn = const char* (*)(void*, const char*, const char*);
  using BufferInitFn = std::size_t (*)(void*, std::uint64_t, std::uint64_t);
  using BufferContinueFn = std::size_t (*)(void*, const unsigned char*, std::size_t);
  using BufferGoToFn = std::uint64_t (*)(void*);
  using BufferFinalizeFn = std::size_t (*)(void*);
  using GetFn = const char* (*)(void*, int, std::size_t, const char*, int, int);
  using CloseFn = void (*)(void*);

  // Loads `kMediaInfoLibraryFile` from `folder`, resolves all nine entry points
  // and only then creates the handle. Null (library unloaded again) when the
  // file is missing, cannot be loaded, lacks an entry point or gives no
  // handle. The library stays loaded while this object (and its handle) lives.
  static std::shared_ptr<MediaInfoLibrary> load(const std::filesystem::path& folder);
  ~MediaInfoLibrary();
  MediaInfoLibrary(const MediaInfoLibrary&) = delete;
  MediaInfoLibrary& operator=(const MediaInfoLibrary&) = delete;

  void* handle() const { return handle_; }
  NewFn new_fn = nullptr;
  DeleteFn delete_fn = nullptr;
  OptionFn option = nullptr;
  BufferInitFn open_buffer_init = nullptr;
  BufferContinueFn open_buffer_continue = nullptr;
  BufferGoToFn open_buffer_continue_goto_get = nullptr;
  BufferFinalizeFn open_buffer_finalize = nullptr;
  GetFn get = nullptr;
  CloseFn close = nullptr;

 private:
  MediaInfoLibrary() = default;
  void* library_ = nullptr;
  void* handle_ = nullptr;
};

}  // namespace tw2::file_metadata
