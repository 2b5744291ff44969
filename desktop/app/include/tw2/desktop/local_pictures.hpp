#pragma once
// The pictures, media and models that pages load by path ("tw2-file:"
// addresses): thumbnails, previews and converted proxies in the data folder,
// and files of open projects. Only files the local-file scope allows, and
// only picture, audio, video and GLB types, are served; everything else is
// not found, so a page cannot read arbitrary files through an address.

#include <optional>
#include <string>

#include "tw2/app_context/app_context.hpp"
#include "tw2/web_shell/web_shell.hpp"

namespace tw2::desktop {

// The picture's content type by its extension (lower case), none for other files.
std::optional<std::string> picture_content_type(const std::string& path);
// The same for played media and GLB models.
std::optional<std::string> media_content_type(const std::string& path);

std::optional<web_shell::SchemeResponse> serve_local_picture(const app_context::LocalFileScope& scope,
                                                             const std::string& path);

}  // namespace tw2::desktop
