/*
 * Turns the first step that fails, loading, finding the preview or saving it, into its own result
 * code.
 */
#include "tw2/thumb_worker/cineware_preview.hpp"

#include "tw2/thumb_worker/cineware_sdk.hpp"

extern "C" int cineware_extract_preview(const char* src, const char* out, std::int32_t /*size*/) {
  using namespace cineware;
  BaseDocument* doc = LoadDocument(Filename(String(src, STRINGENCODING_UTF8)), SCENEFILTER_HEADER_ONLY);
  if (doc == nullptr) return 1;
  BaseBitmap* preview = doc->GetDocPreviewBitmap();
  if (preview == nullptr || preview->GetBt() == 0) {
    BaseDocument::Free(doc);
    return 2;
  }
  // The document owns the bitmap, so Free must wait until Save has returned.
  Int32 saved = preview->Save(Filename(String(out, STRINGENCODING_UTF8)), FILTER_JPG, nullptr, 0);
  BaseDocument::Free(doc);
  return saved == IMAGERESULT_OK ? 0 : 3;
}
