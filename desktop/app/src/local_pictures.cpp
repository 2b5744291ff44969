#include "tw2/desktop/local_pictures.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace tw2::desktop {

namespace {

// Previews larger than this are not what a picture element needs; played
// media and models (converted proxies mostly) may be larger.
constexpr std::uintmax_t kPictureLimit = 64u << 20;
constexpr std::uintmax_t kMediaLimit = 512u << 20;

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::optional<std::string> picture_content_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},  {".avif", "image/avif"}, {".ico", "image/x-icon"}};
  auto it = types.find(lower_extension(path));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> media_content_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".mp4", "video/mp4"},  {".m4v", "video/mp4"},  {".webm", "video/webm"}, {".ogv", "video/ogg"},
      {".wav", "audio/wav"},  {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},
      {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".glb", "model/gltf-binary"}};
  auto it = types.find(lower_extension(path));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<web_shell::SchemeResponse> serve_local_picture(const app_context::LocalFileScope& scope,
                                                             const std::string& path) {
  // The type by the name the page asked for and by the file it resolves to:
  // a link named like a picture must not serve something else.
  auto type_of = [](const std::string& p) {
    auto type = picture_content_type(p);
    return type ? type : media_content_type(p);
  };
  auto type = type_of(path);
  if (!type || !scope.allows(path)) return std::nullopt;
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec || type_of(real.string()) != type) return std::nullopt;
  const auto size = std::filesystem::file_size(real, ec);
  if (ec || size > (type->starts_with("image/") ? kPictureLimit : kMediaLimit)) return std::nullopt;
  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return web_shell::SchemeResponse{*type, std::move(body), {}, {}};
}

}  // namespace tw2::desktop
