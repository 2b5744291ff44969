#pragma once
// The pictures that pages load by path ("tw2-file:" addresses): thumbnails
// and previews in the data folder and images in open projects. Only files the
// local-file scope allows, and only picture types, are served; everything
// else is not found, so a page cannot read arbitrary files through an image.

#include <optional>
#include <string>

#include "tw2/app_context/app_context.hpp"
#include "tw2/web_shell/web_shell.hpp"

namespace tw2::desktop {

// The picture's content type by its extension (lower case), none for other files.
std::optional<std::string> picture_content_type(const std::string& path);

std::optional<web_shell::SchemeResponse> serve_local_picture(const app_context::LocalFileScope& scope,
                                                             const std::string& path);

}  // namespace tw2::desktop
