// Files whose bytes do not match their name, as users have them: empty, one
// byte, cut inside the header, another format under the name, a header
// followed by garbage. Every registered extension gets every kind through the
// registry's extractor, the way the provider calls it. Each row runs in a
// child so that a crash or a hang fails that row and the rest still run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <algorithm>
#include <set>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/testing/child_row.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::file_metadata {
namespace misnamed {
namespace {

// The first bytes a real file of the kind starts with, longer than 16 so that
// the cut row stops inside them.
std::string header_for(std::string_view ext) {
  using namespace std::string_literals;
  const std::string zip = "PK\x03\x04\x14\0\0\0\x08\0\0\0!\0\x12\x34\x56\x78\0\x01\0\0\0\x02\0\0\x08\0\0\0"s;
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0>\0\x03\0\xFE\xFF\x09\0"s;
  const std::string tiff = "II*\0\x08\0\0\0\x0c\0\x00\x01\x03\0\x01\0\0\0\x10\0\0\0\x01\x01\x03\0\x01\0\0\0"s;
  const std::string mp4 = "\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2avc1mp41\0\0\0\x08moov"s;
  const std::string riff = "RIFF\x24\x10\0\0";
  const std::set<std::string_view> raw = {"cr2", "nef", "arw", "dng", "orf", "pef", "rw2", "srw"};
  if (ext == "png") return "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0\x1f\xf3\xff\x61"s;
  if (ext == "jpg" || ext == "jpeg") return "\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xFF\xDB\0\x43\0"s;
  if (ext == "gif") return "GIF89a\x10\0\x10\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,"s;
  if (ext == "bmp") return "BM\x36\x04\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x10\0\0\0\x10\0\0\0\x01\0\x20\0"s;
  if (ext == "tiff" || ext == "tif" || raw.contains(ext)) return tiff;
  if (ext == "raf") return "FUJIFILMCCD-RAW 0201FF383501";
  if (ext == "tga") return "\0\0\x02\0\0\0\0\0\0\0\0\0\x10\0\x10\0\x20\x08\xff\0\0\xff"s;
  if (ext == "webp") return riff + "WEBPVP8 \x18\x10\0\0\x30\x01\0\x9d\x01\x2a"s;
  if (ext == "ico") return "\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0\x68\x04\0\0\x16\0\0\0"s;
  if (ext == "svg")
    return "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">";
  if (ext == "exr") return "\x76\x2f\x31\x01\x02\0\0\0channels\0chlist\0\x26\0\0\0"s;
  if (ext == "hdr") return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16 +X 16\n";
  if (ext == "psd" || ext == "psb") return "8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x10\0\0\0\x10\0\x08\0\x03\0\0\0\0"s;
  if (ext == "cdr") return riff + "CDR9vrsn\x02\0\0\0";
  if (ext == "blend" || ext == "blend1") return "BLENDER-v300REND\x48\0\0\0\0\0\0\0\0\0\0\0"s;
  if (ext == "dxf") return "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1015\n";
  if (ext == "dwg") return "AC1018\0\0\0\0\0\x03\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  if (ext == "schdoc" || ext == "max" || ext == "doc" || ext == "xls" || ext == "ppt" || ext.starts_with("sld"))
    return ole;
  if (ext == "kicad_sch") return "(kicad_sch (version 20230121) (generator eeschema) (paper \"A4\")";
  if (ext == "kicad_pcb") return "(kicad_pcb (version 20221018) (generator pcbnew) (general";
  if (ext == "sch") return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<eagle version=\"9.6\"><drawing>";
  if (ext == "gbrjob") return "{\"Header\": {\"GenerationSoftware\": {\"Vendor\": \"x\"";
  if (ext == "drl" || ext == "xln" || ext == "exc") return "M48\nMETRIC,TZ\nT1C0.800\n%\nT1\nX1000Y1000\n";
  if (ext == "wav") return riff + "WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0"s;
  if (ext == "mp3") return "ID3\x03\0\0\0\0\0\x0a\xff\xfb\x90\x64\0\0\0\0\0\0\0\0"s;
  if (ext == "flac") return "fLaC\0\0\0\x22\x10\0\x10\0\0\0\0\0\0\0\x0a\xc4\x42\xf0"s;
  if (ext == "aac") return "\xFF\xF1\x50\x80\x2E\x7F\xFC\x21\x00\x49\x90\x02\x19\x00\x23\x80\xFF\xF1\x50\x80"s;
  if (ext == "aiff" || ext == "aif") return "FORM\0\0\x10\0AIFFCOMM\0\0\0\x12\0\x02\0\0\x10\0\0\x10"s;
  if (ext == "ogg" || ext == "oga" || ext == "ogv") return "OggS\0\x02\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"s;
  if (ext == "caf") return "caff\0\x01\0\0desc\0\0\0\0\0\0\0\x20"s;
  if (ext == "webm" || ext == "mkv") return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04"s;
  if (ext == "avi") return riff + "AVI LIST\x12\x10\0\0hdrlavih";
  if (ext == "mpg" || ext == "mpeg" || ext == "vob")
    return "\0\0\x01\xBA\x44\0\x04\0\x04\x01\x01\x89\xc3\xf8\0\0\x01\xbb"s;
  if (ext == "wmv" || ext == "asf")
    return "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C\x10\x10\0\0\0\0\0\0"s;
  if (ext == "flv") return "FLV\x01\x05\0\0\0\x09\0\0\0\0\x12\0\0\x10\0\0\0\0\0"s;
  if (ext == "mxf") return "\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x02\x04\0\x83\0\0\x58"s;
  if (ext == "m2ts") return "\0\0\0\0\x47\x40\0\x10\0\0\xb0\x0d\0\x01\xc1\0\0\0\x01\xf0\0"s;
  if (ext == "heic" || ext == "heif" || ext == "avif")
    return "\0\0\0\x1c" "ftypheic\0\0\0\0mif1heicmiaf\0\0\0\x08meta"s;
  if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "3gp" || ext == "m4a") return mp4;
  if (ext == "ttf" || ext == "ttc" || ext == "otc" || ext == "otf")
    return (ext == "otf" ? "OTTO"s : ext.starts_with("tt") || ext == "otc" ? "ttcf"s : ""s) +
           "\0\x01\0\0\0\x0b\0\x80\0\x03\0\x30OS/2\0\0\0\0"s;
  if (ext == "lnk") return "\x4c\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46"s;
  if (ext == "clip") return "CSFCHUNK\0\0\0\0\0\0\0\x18\0\0\0\0\0\0\0\x18"s;
  if (ext == "usda" || ext == "usd") return "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";
  if (ext == "obj") return "# Wavefront OBJ\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  if (ext == "stl") return "solid part\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n";
  if (ext == "ply") return "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n";
  if (ext == "gltf") return "{\"asset\": {\"version\": \"2.0\"}, \"scenes\": [{\"nodes\": [0]}]";
  if (ext == "glb") return "glTF\x02\0\0\0\x00\x10\0\0\x80\0\0\0JSON{\"asset\":{\"version\":\"2.0\"}"s;
  if (ext == "fbx") return "Kaydara FBX Binary  \0\x1a\0\xe8\x1c\0\0\0\0\0\0\0\0\0"s;
  if (ext == "step" || ext == "stp") return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\n";
  if (ext == "las" || ext == "laz")
    return "LASF\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x02"s + std::string(38, '\0');
  if (ext == "vdb") return "\x20\x42\x44\x56\0\0\0\0\xdc\0\0\0\x06\0\0\0\x01\0\0\0"s;
  if (ext == "c4d") return "QC4DC4D6\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s;
  if (ext == "usdc") return "PXR-USDC\0\x08\0\0\0\0\0\0\x58\0\0\0\0\0\0\0"s;
  // Gerber layers and the ZIP-based kinds (Sketch, Affinity, FreeCAD, ZBrush,
  // Office Open XML, USDZ).
  for (const auto& g : gerber_extensions())
    if (ext == g) return "%FSLAX26Y26*%\n%MOMM*%\n%ADD10C,0.1*%\nD10*\nX0Y0D03*\n";
  return zip;
}

std::string jpeg_bytes() { return header_for("jpg") + std::string(64, '\x11') + "\xFF\xD9"; }

enum class Answer : int { refused, picture, metadata, empty_success, threw, left_child };

struct Row {
  std::string ext;
  std::string input;
  std::string content;
};

std::vector<Row> rows_for(const std::string& ext) {
  const std::string header = header_for(ext);
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(ext)));
  std::string garbage(8192, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng() & 0xFF);
  const std::string html =
      "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n";
  const std::string other = (ext == "jpg" || ext == "jpeg") ? header_for("png") + garbage.substr(0, 64)
                            : ext == "png"                  ? jpeg_bytes()
                            : header.starts_with("PK")      ? html
                                                            : header_for("zip");
  return {{ext, "empty", ""},
          {ext, "one byte", header.substr(0, 1)},
          {ext, "cut header", header.substr(0, 16)},
          {ext, "another format", other},
          {ext, "header and garbage", header + garbage}};
}

// What the row's extractor answered, told by the child's exit status.
// The processes the calling process started that still run.
std::size_t own_children() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t child; f >> child;) ++n;
  }
  return n;
}

std::string run_row(const FileKindTableOptions& options, const Row& row, const std::filesystem::path& folder,
                    bool preview) {
  const auto file = folder / ("file." + row.ext);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << row.content;
  // Its hang guard lies far above any real extraction of these sizes.
  const auto code = tw2::testing::exit_code_in_child(
      [&] {
        Answer answer = Answer::threw;
        {
          // Built in the child so that a worker pool's processes belong to it;
          // the pool goes with the last extractor that holds it.
          const auto registry = build_file_kind_tables(options);
          const auto extractor =
              preview ? registry.preview_extractor_for(row.ext) : registry.property_extractor_for(row.ext);
          if (!extractor) return static_cast<int>(Answer::threw);
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.content.data()),
                                                    row.content.size());
          const auto result = extractor->extract(bytes, 128, row.ext, file.string());
          if (!result) answer = Answer::refused;
          else if (result->thumbnail && !result->thumbnail->bytes.empty()) answer = Answer::picture;
          else if (result->metadata && !result->metadata->empty()) answer = Answer::metadata;
          else answer = Answer::empty_success;
        }
        if (own_children() != 0) answer = Answer::left_child;
        return static_cast<int>(answer);
      },
      static_cast<int>(Answer::threw));
  if (!code) return code.error();
  switch (static_cast<Answer>(*code)) {
    case Answer::refused: return "refused";
    case Answer::picture: return "picture";
    case Answer::metadata: return "metadata";
    case Answer::empty_success: return "success without a result";
    case Answer::left_child: return "a child left running";
    default: return "exception";
  }
}

std::vector<std::string> all_extensions(const ExtractorRegistry& registry, bool preview) {
  std::set<std::string> out;
  for (const auto& row : preview_table_rows())
    for (const auto& ext : row.extensions) out.insert(ext);
  for (const char* ext : {"usd", "usda", "usdc", "usdz", "exr", "hdr", "tga", "ico", "mp4", "mov", "webm", "avi",
                          "mkv", "ogv", "m4v", "3gp", "mpg", "mpeg", "wmv", "flv", "mxf", "m2ts", "vob", "asf", "wav",
                          "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf", "png", "jpg", "jpeg", "gif",
                          "webp", "bmp", "avif", "heic", "heif", "tiff", "tif", "obj", "fbx", "glb", "gltf", "stl",
                          "ply", "step", "stp", "iges", "abc", "3ds", "dae", "3mf", "las", "laz", "vdb", "spine",
                          "c4d"})
    out.insert(ext);
  std::vector<std::string> registered;
  for (const auto& ext : out)
    if (preview ? registry.preview_extractor_for(ext) : registry.property_extractor_for(ext)) registered.push_back(ext);
  return registered;
}

// A misnamed or broken file is answered with an error or with no picture;
// a picture from garbage would be cached as the file's thumbnail, and an
// empty success hides the failure.
void check_every_row(bool preview, bool with_worker) {
  vossel::testing::TempDir dir;
  const auto tools = dir.path() / "tools";
  std::filesystem::create_directories(tools);
  std::filesystem::create_symlink(TW2_THUMB_WORKER, tools / "tw-thumb-worker");
  const FileKindTableOptions options{.worker_folder = with_worker ? std::optional(tools) : std::nullopt,
                                     .mediainfo_folder = std::nullopt, .media_fallback = true};
  std::vector<std::string> extensions = all_extensions(build_file_kind_tables(options), preview);
  if (with_worker) {
    // Only the kinds that the worker renders.
    const auto plain = all_extensions(build_file_kind_tables({}), preview);
    std::erase_if(extensions, [&](const std::string& e) { return std::ranges::find(plain, e) != plain.end(); });
  }
  ASSERT_FALSE(extensions.empty());
  std::size_t ran = 0;
  for (const auto& ext : extensions)
    for (const auto& row : rows_for(ext)) {
      const auto outcome = run_row(options, row, dir.path(), preview);
      ++ran;
      // An empty answer is the extractor's "no picture". A picture is only
      // right where the bytes after a real header are read as pixels (TGA and
      // Radiance pictures carry no check), where the garbage happens to close
      // a KiCad text's root list, which then reads as an empty sheet, or where
      // the decoder conceals a short ADTS frame, which has no checksum.
      const bool unchecked = ext == "tga" || ext == "hdr" || ext == "kicad_sch" || ext == "kicad_pcb";
      const bool concealed = ext == "aac" && (row.input == "cut header" || row.input == "header and garbage");
      const bool fine = outcome == "refused" || outcome == "metadata" || outcome == "success without a result" ||
                        (outcome == "picture" && ((row.input == "header and garbage" && unchecked) || concealed));
      EXPECT_TRUE(fine) << "." << ext << " " << row.input << ": " << outcome;
    }
  EXPECT_EQ(ran, extensions.size() * 5);
}

TEST(MisnamedFileTest, EveryPreviewExtensionRefusesBrokenContent) { check_every_row(true, false); }

TEST(MisnamedFileTest, EveryPropertyExtensionRefusesBrokenContent) { check_every_row(false, false); }

TEST(MisnamedFileTest, EveryWorkerRenderedExtensionRefusesBrokenContent) { check_every_row(true, true); }

// A picture the user picks as a file's thumbnail goes through the same kinds
// of damage; nothing may be stored for bytes that are not a whole picture.
TEST(MisnamedFileTest, AChosenThumbnailOfBrokenBytesIsRefused) {
  vossel::testing::TempDir dir;
  std::size_t ran = 0;
  for (const char* ext : {"png", "jpg", "gif", "webp", "bmp", "tiff", "psd", "exr", "hdr", "svg"})
    for (auto row : rows_for(ext)) {
      // A whole picture of another kind is a picture: the decoder goes by content.
      if (row.input == "another format")
        row.content = "<!DOCTYPE html><html><head><title>404 Not Found</title></head></html>\n";
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(120);
        int code = 3;
        try {
          auto cache = open_thumbnail_cache(dir.path() / ("cache-" + std::to_string(ran)), 1 << 24);
          if (!cache) _exit(4);
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.content.data()),
                                                    row.content.size());
          const auto set = (*cache)->set_render_override(ContentLocator::working_copy("1_2", "a." + row.ext),
                                                         ThumbnailResolution::low(), bytes, std::nullopt);
          code = !set ? 0 : *set ? 1 : 2;
        } catch (...) {
        }
        _exit(code);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ++ran;
      const std::string outcome = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : WEXITSTATUS(status) == 0 ? "refused"
                                  : WEXITSTATUS(status) == 1 ? "stored"
                                  : WEXITSTATUS(status) == 2 ? "success without a picture"
                                                             : "exception";
      // Radiance pixels after a real header carry no check.
      const bool unchecked = row.ext == "hdr" && row.input == "header and garbage" && outcome == "stored";
      EXPECT_TRUE(outcome == "refused" || unchecked) << "." << row.ext << " " << row.input << ": " << outcome;
    }
  EXPECT_EQ(ran, 50u);
}

}  // namespace
}  // namespace misnamed
}  // namespace tw2::file_metadata
