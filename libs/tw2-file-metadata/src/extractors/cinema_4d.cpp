/*
 * Makes a thumbnail of a 3D scene file by having an external tool render it to a PNG in an
 * extraction folder. The worker pool is asked first when there is one; if it is absent or fails,
 * the tool is run once on its own with the same input, output and size. The PNG is then read back,
 * decoded and encoded as WebP.
 */
#include "tw2/file_metadata/extractors/cinema_4d.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"

namespace tw2::file_metadata {

ExtractResult Cinema4dExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                         std::optional<std::string_view>, std::optional<std::string_view> path) const {
  // Has to stay in scope until the PNG has been read, since the output path lies inside it.
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto source = folder->source(path, content, "c4d");
  if (!source) return std::unexpected(source.error());
  const std::filesystem::path output = folder->path() / "output.png";
  bool rendered = false;
  if (pool_) {
    nlohmann::ordered_json request;
    request["kind"] = "cineware";
    request["src"] = source->string();
    request["out"] = output.string();
    request["size"] = edge;
    // A failure in the pool is not reported; it only leads to the single run below, whose error is
    // the one returned.
    rendered = pool_->render(std::move(request), output, kCinema4dTimeout).has_value();
  }
  if (!rendered) {
    auto once = run_tool_once(tools_folder_, "tw-thumb-worker",
                              {"cineware", source->string(), output.string(), "--size", std::to_string(edge)}, output,
                              kCinema4dTimeout);
    if (!once) return std::unexpected(once.error());
  }
  // A folder left at the output path would open, then throw on the first read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(output, ec))
    return std::unexpected(
        ExtractError::io("cannot read " + output.string() + ": " + (ec ? ec.message() : "not a regular file")));
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // open.
  errno = 0;
  std::ifstream in(output, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the stream's buffer directly and do not set its end flag, so this test
  // mainly catches a file that did not open.
  if (!in.good() && !in.eof())
    return std::unexpected(
        ExtractError::io("cannot read " + output.string() + ": " + std::strerror(errno ? errno : EIO)));
  auto picture = decode_rendered_picture(bytes);
  if (!picture) return std::unexpected(ExtractError::failed(picture.error()));
  auto thumbnail = encode_thumbnail_webp(*picture, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  return out;
}

}  // namespace tw2::file_metadata
