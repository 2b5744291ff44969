#pragma once
// A small layer of our own under the Cinema 4D preview extraction, standing in
// for the document SDK that this machine lacks. It offers the calls the
// extraction makes (documents, file names, the preview bitmap and its JPEG
// writer) and declares the host functions that the SDK asks its host program
// to supply (memory, node-data factories, the writer's identity), which the
// worker defines.
//
// What the layer can read: a file that starts with the Cinema 4D signature
// "QC4DC4D6" is a document; its preview is the first JPEG stream (from an
// FF D8 FF marker) within the first 16 MiB that decodes completely. It
// does not understand the document's chunk structure, objects or scene data:
// a document whose preview is stored other than as a plain JPEG stream is
// reported as holding none.

#include <cstdint>
#include <string>
#include <vector>

namespace cineware {

using Int32 = std::int32_t;
using Int64 = std::int64_t;
using Bool = bool;

inline constexpr Int32 STRINGENCODING_UTF8 = 4;
inline constexpr Int32 SCENEFILTER_HEADER_ONLY = 1024;  // header chunk with the preview, then stop
inline constexpr Int32 FILTER_BMP = 1102;
inline constexpr Int32 FILTER_JPG = 1104;
inline constexpr Int32 IMAGERESULT_OK = 1;

class String {
 public:
  String() = default;
  // Encodings other than UTF-8 are taken as UTF-8 too.
  String(const char* text, Int32 encoding);
  const std::string& utf8() const { return text_; }
 private:
  std::string text_;
};

class Filename {
 public:
  explicit Filename(const String& path) : path_(path.utf8()) {}
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

// 8-bit RGB picture; bit depth 0 means "no picture".
class BaseBitmap {
 public:
  Int32 GetBt() const { return pixels_.empty() ? 0 : 24; }
  Int32 GetBw() const { return width_; }
  Int32 GetBh() const { return height_; }
  // Writes the picture with `filter` (FILTER_JPG at libjpeg's default quality,
  // or FILTER_BMP); IMAGERESULT_OK when the file was written, 0 otherwise
  // (unknown filter, no picture, the file cannot be created).
  Int32 Save(const Filename& name, Int32 filter, const void* settings, Int32 saveflags) const;

  void assign(Int32 width, Int32 height, std::vector<std::uint8_t> rgb);
  const std::vector<std::uint8_t>& rgb() const { return pixels_; }
 private:
  Int32 width_ = 0;
  Int32 height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

class BaseDocument {
 public:
  // The document owns its preview bitmap.
  BaseBitmap* GetDocPreviewBitmap() { return &preview_; }
  // Host function: the worker builds no scenes; true.
  Bool CreateSceneToC4D(Bool selectedonly);
  // Releases the document and sets the pointer to null.
  static void Free(BaseDocument*& doc);
 private:
  BaseBitmap preview_;
};

// The document, or null when the file cannot be opened, read or is not a
// Cinema 4D document. Only SCENEFILTER_HEADER_ONLY is understood; other
// filters read the same header.
BaseDocument* LoadDocument(const Filename& name, Int32 scenefilter);

// ---- host functions the worker supplies ----

void* MemAllocNC(Int64 size);            // process heap, not cleared
void* MemAlloc(Int64 size);              // process heap, cleared
void* MemRealloc(void* block, Int64 size);
void MemFree(void*& block);              // null-safe; sets the reference to null

class BaseList2D;  // the node a data object belongs to; opaque here

// Behaviour attached to a node of a document. The worker's factories make the
// SDK's own kinds; `GetTypeName` tells which.
class NodeData {
 public:
  virtual ~NodeData() = default;
  virtual const char* GetTypeName() const { return "NodeData"; }
};

#define TW2_CINEWARE_NODE_DATA(name) \
  class name : public NodeData {     \
   public:                           \
    const char* GetTypeName() const override { return #name; } \
  };
TW2_CINEWARE_NODE_DATA(PolygonObjectData)
TW2_CINEWARE_NODE_DATA(LightObjectData)
TW2_CINEWARE_NODE_DATA(CameraObjectData)
TW2_CINEWARE_NODE_DATA(PointObjectData)
TW2_CINEWARE_NODE_DATA(InstanceObjectData)
TW2_CINEWARE_NODE_DATA(SkyShaderObjectData)
TW2_CINEWARE_NODE_DATA(CloudGroupData)
TW2_CINEWARE_NODE_DATA(CloudData)
TW2_CINEWARE_NODE_DATA(JointObjectData)
TW2_CINEWARE_NODE_DATA(SkinObjectData)
TW2_CINEWARE_NODE_DATA(MeshDeformerObjectData)
TW2_CINEWARE_NODE_DATA(PointGenerator)
TW2_CINEWARE_NODE_DATA(MoGraphFractureVoronoiObject)
TW2_CINEWARE_NODE_DATA(VolumeBuilderData)
TW2_CINEWARE_NODE_DATA(VolumeSetData)
TW2_CINEWARE_NODE_DATA(LodObjectData)
TW2_CINEWARE_NODE_DATA(GvExpressionData)
TW2_CINEWARE_NODE_DATA(HNWeightTagData)
TW2_CINEWARE_NODE_DATA(HairLightTagData)
TW2_CINEWARE_NODE_DATA(WeightTagData)
TW2_CINEWARE_NODE_DATA(PoseMorphTagData)
TW2_CINEWARE_NODE_DATA(VariationShaderData)
#undef TW2_CINEWARE_NODE_DATA

// The SDK's root lists and layers.
class ListHead {
 public:
  virtual ~ListHead() = default;
  virtual const char* GetTypeName() const = 0;
};
#define TW2_CINEWARE_LIST(name) \
  class name : public ListHead { \
   public:                       \
    const char* GetTypeName() const override { return #name; } \
  };
TW2_CINEWARE_LIST(RootMaterial)
TW2_CINEWARE_LIST(RootObject)
TW2_CINEWARE_LIST(RootLayer)
TW2_CINEWARE_LIST(RootRenderData)
TW2_CINEWARE_LIST(RootViewPanel)
TW2_CINEWARE_LIST(LayerObject)
#undef TW2_CINEWARE_LIST

// Objects the factories make live on the process heap (MemAlloc's), built in
// place; these destroy one and return its block, setting the pointer to null.
void FreeAlien(NodeData*& data);
void FreeAlien(ListHead*& list);

}  // namespace cineware

// Factories the SDK calls while it reads a document. Each data factory sets
// `known` to true first and to false only when it returns null (an unknown id).
cineware::NodeData* AllocAlienObjectData(cineware::Int32 id, cineware::Bool& known, cineware::BaseList2D* node);
cineware::NodeData* AllocAlienTagData(cineware::Int32 id, cineware::Bool& known, cineware::BaseList2D* node);
cineware::NodeData* AllocAlienShaderData(cineware::Int32 id, cineware::Bool& known, cineware::BaseList2D* node);
cineware::RootMaterial* AllocAlienRootMaterial();
cineware::RootObject* AllocAlienRootObject();
cineware::RootLayer* AllocAlienRootLayer();
cineware::RootRenderData* AllocAlienRootRenderData();
cineware::RootViewPanel* AllocC4DRootViewPanel();
cineware::LayerObject* AllocAlienLayer();
// The writer's identity stored in documents the SDK writes: 1056206, "Tarnwick".
cineware::Bool GetWriterInfo(cineware::Int32& id, cineware::String& appname);
