// Our own stand-in for the part of the document SDK the preview extraction
// uses: documents read as far as their preview, and the bitmap's writer.
#include "tw2/thumb_worker/cineware_sdk.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <jpeglib.h>

namespace cineware {
namespace {

constexpr char kSignature[] = "QC4DC4D6";
constexpr std::size_t kSignatureSize = 8;
// The preview sits in the header chunk at the front of the file.
constexpr std::size_t kHeaderReadLimit = 16u << 20;

struct JpegErrorExit {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegErrorExit*>(info->err);
  std::longjmp(error->jump, 1);
}

// Silent, but still counting warnings as libjpeg's own handler does: the
// decoder tells a stream cut short only by a warning.
void jpeg_quiet(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}

// libjpeg reports errors by calling error_exit; the jump leaves only plain
// data behind, so nothing with a destructor lives in this frame across it.
bool decode_jpeg(const std::uint8_t* data, std::size_t size, BaseBitmap& bitmap) {
  jpeg_decompress_struct info;
  JpegErrorExit error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  // Set after setjmp and read after the jump: only a volatile keeps its value.
  std::uint8_t* volatile pixels = nullptr;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width, height = info.output_height;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  pixels = static_cast<std::uint8_t*>(std::malloc(width * height * 3));
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // A stream cut short decodes with a warning and grey rows; such a stream is
  // not a stored preview. Stop at the first warning: a damaged header may
  // claim the largest picture, and filling it would cost that picture's memory
  // and time again for every FF D8 FF in the document's head.
  while (info.output_scanline < info.output_height && error.manager.num_warnings == 0) {
    JSAMPROW row = pixels + static_cast<std::size_t>(info.output_scanline) * width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  const bool complete = error.manager.num_warnings == 0;
  if (complete) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (complete) {
    bitmap.assign(static_cast<Int32>(width), static_cast<Int32>(height),
                  std::vector<std::uint8_t>(pixels, pixels + width * height * 3));
  }
  std::free(pixels);
  return complete;
}

bool write_jpeg(std::FILE* file, const BaseBitmap& bitmap) {
  jpeg_compress_struct info;
  JpegErrorExit error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(bitmap.GetBw());
  info.image_height = static_cast<JDIMENSION>(bitmap.GetBh());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  const std::uint8_t* pixels = bitmap.rgb().data();
  const std::size_t stride = static_cast<std::size_t>(bitmap.GetBw()) * 3;
  while (info.next_scanline < info.image_height) {
    auto row = const_cast<JSAMPROW>(pixels + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool write_bmp(std::FILE* file, const BaseBitmap& bitmap) {
  const std::uint32_t width = static_cast<std::uint32_t>(bitmap.GetBw());
  const std::uint32_t height = static_cast<std::uint32_t>(bitmap.GetBh());
  const std::uint32_t stride = (width * 3 + 3) & ~3u;
  std::vector<std::uint8_t> out;
  out.reserve(54 + static_cast<std::size_t>(stride) * height);
  out.push_back('B');
  out.push_back('M');
  put_le(out, 54 + stride * height, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, width, 4);
  put_le(out, height, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  const auto& rgb = bitmap.rgb();
  for (std::uint32_t row = height; row-- > 0;) {
    const std::uint8_t* src = rgb.data() + static_cast<std::size_t>(row) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      out.push_back(src[x * 3 + 2]);
      out.push_back(src[x * 3 + 1]);
      out.push_back(src[x * 3]);
    }
    for (std::uint32_t pad = width * 3; pad < stride; ++pad) out.push_back(0);
  }
  return std::fwrite(out.data(), 1, out.size(), file) == out.size();
}

}  // namespace

String::String(const char* text, Int32) : text_(text != nullptr ? text : "") {}

void BaseBitmap::assign(Int32 width, Int32 height, std::vector<std::uint8_t> rgb) {
  width_ = width;
  height_ = height;
  pixels_ = std::move(rgb);
}

Int32 BaseBitmap::Save(const Filename& name, Int32 filter, const void*, Int32) const {
  if (GetBt() == 0 || (filter != FILTER_JPG && filter != FILTER_BMP)) return 0;
  std::FILE* file = std::fopen(name.path().c_str(), "wb");
  if (file == nullptr) return 0;
  bool written = filter == FILTER_JPG ? write_jpeg(file, *this) : write_bmp(file, *this);
  if (std::fclose(file) != 0) written = false;
  if (!written) std::remove(name.path().c_str());
  return written ? IMAGERESULT_OK : 0;
}

Bool BaseDocument::CreateSceneToC4D(Bool) { return true; }

void BaseDocument::Free(BaseDocument*& doc) {
  delete doc;
  doc = nullptr;
}

BaseDocument* LoadDocument(const Filename& name, Int32) {
  std::ifstream file(name.path(), std::ios::binary);
  if (!file) return nullptr;
  std::vector<std::uint8_t> head(kHeaderReadLimit);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (head.size() < kSignatureSize || std::memcmp(head.data(), kSignature, kSignatureSize) != 0) return nullptr;
  auto doc = std::make_unique<BaseDocument>();
  for (std::size_t at = kSignatureSize; at + 3 <= head.size(); ++at) {
    if (head[at] != 0xFF || head[at + 1] != 0xD8 || head[at + 2] != 0xFF) continue;
    if (decode_jpeg(head.data() + at, head.size() - at, *doc->GetDocPreviewBitmap())) break;
  }
  return doc.release();
}

}  // namespace cineware
