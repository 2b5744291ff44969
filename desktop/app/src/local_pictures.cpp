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

// Previews larger than this are not what a picture element needs.
constexpr std::uintmax_t kPictureLimit = 64u << 20;

}  // namespace

std::optional<std::string> picture_content_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},  {".avif", "image/avif"}, {".ico", "image/x-icon"}};
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<web_shell::SchemeResponse> serve_local_picture(const app_context::LocalFileScope& scope,
                                                             const std::string& path) {
  // The type by the name the page asked for and by the file it resolves to:
  // a link named like a picture must not serve something else.
  auto type = picture_content_type(path);
  if (!type || !scope.allows(path)) return std::nullopt;
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec || picture_content_type(real.string()) != type) return std::nullopt;
  const auto size = std::filesystem::file_size(real, ec);
  if (ec || size > kPictureLimit) return std::nullopt;
  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return web_shell::SchemeResponse{*type, std::move(body), {}};
}

}  // namespace tw2::desktop
