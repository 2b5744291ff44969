// The host functions the document SDK asks of the program that links it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tw2/thumb_worker/cineware_sdk.hpp"

namespace cineware {

void* MemAllocNC(Int64 size) {
  // A negative size would turn into a huge unsigned one in the cast below (-1 becomes the largest
  // size_t), so it is refused first.
  if (size < 0) return nullptr;
  return std::malloc(static_cast<std::size_t>(size));
}

void* MemAlloc(Int64 size) {
  if (size < 0) return nullptr;
  return std::calloc(1, static_cast<std::size_t>(size));
}

// A null block makes this a plain allocation. When null comes back for a negative size or for lack
// of memory, the old block is untouched and still the caller's to free.
void* MemRealloc(void* block, Int64 size) {
  if (size < 0) return nullptr;
  return std::realloc(block, static_cast<std::size_t>(size));
}

void MemFree(void*& block) {
  if (block == nullptr) return;
  std::free(block);
  block = nullptr;
}

namespace {

// Builds the object inside a MemAllocNC block rather than with plain new, so that MemFree can take
// the block back. Null means the allocation failed.
template <class T>
T* make_on_heap() {
  void* block = MemAllocNC(sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T();
}

// T is the base class here, so the virtual destructor picks the real kind. The base pointer must
// also equal the block's start, which holds while each kind has NodeData or ListHead as its sole
// base.
template <class T>
void free_on_heap(T*& object) {
  if (object == nullptr) return;
  object->~T();
  // MemFree needs a void* variable to bind to and clears only that copy, hence the separate reset
  // of the caller's pointer.
  void* block = object;
  MemFree(block);
  object = nullptr;
}

}  // namespace

void FreeAlien(NodeData*& data) { free_on_heap(data); }
void FreeAlien(ListHead*& list) { free_on_heap(list); }

}  // namespace cineware

using namespace cineware;

namespace {

// Object kinds whose data has no behaviour the reader needs beyond a node.
bool is_plain_object(Int32 id) {
  // Both ends of each range count: 5106 is plain, while 5107 lies in no range or case and is not.
  if ((id >= 5104 && id <= 5106) || (id >= 5121 && id <= 5123) || (id >= 5145 && id <= 5149) ||
      (id >= 5159 && id <= 5174))
    return true;
  switch (id) {
    case 5113: case 5116: case 5128: case 5129: case 5131: case 5133: case 5134: case 5140:
    case 1001003: case 1001253: case 1002603: case 1008796: case 1008982: case 1010865: case 1025766:
      return true;
    default:
      return false;
  }
}

NodeData* object_data(Int32 id) {
  switch (id) {
    case 5100: return make_on_heap<PolygonObjectData>();
    case 5102: return make_on_heap<LightObjectData>();
    case 5103: return make_on_heap<CameraObjectData>();
    case 5108: return make_on_heap<PointObjectData>();
    case 5126: return make_on_heap<InstanceObjectData>();
    case 1011146: return make_on_heap<SkyShaderObjectData>();
    case 1011194: return make_on_heap<CloudGroupData>();
    case 1011196: return make_on_heap<CloudData>();
    case 1019362: return make_on_heap<JointObjectData>();
    case 1019363: return make_on_heap<SkinObjectData>();
    case 1024543: return make_on_heap<MeshDeformerObjectData>();
    case 1036448: return make_on_heap<PointGenerator>();
    case 1036557: return make_on_heap<MoGraphFractureVoronoiObject>();
    case 1039859: return make_on_heap<VolumeBuilderData>();
    case 1039867: return make_on_heap<VolumeSetData>();
    case 431000174: return make_on_heap<LodObjectData>();
    // Kinds without a class of their own still get a bare node: 5105 gives NodeData, 5107 gives
    // null.
    default: return is_plain_object(id) ? make_on_heap<NodeData>() : nullptr;
  }
}

NodeData* tag_data(Int32 id) {
  switch (id) {
    case 1001149: return make_on_heap<GvExpressionData>();
    case 1007579: return make_on_heap<HNWeightTagData>();
    case 1017874: return make_on_heap<HairLightTagData>();
    case 1019365: return make_on_heap<WeightTagData>();
    case 1024237: return make_on_heap<PoseMorphTagData>();
    default: return nullptr;
  }
}

// Null alone decides the flag, so a failed allocation reads the same as an unlisted id.
NodeData* known_or_not(NodeData* data, Bool& known) {
  known = true;
  if (data == nullptr) known = false;
  return data;
}

}  // namespace

NodeData* AllocAlienObjectData(Int32 id, Bool& known, BaseList2D*) { return known_or_not(object_data(id), known); }
NodeData* AllocAlienTagData(Int32 id, Bool& known, BaseList2D*) { return known_or_not(tag_data(id), known); }
NodeData* AllocAlienShaderData(Int32 id, Bool& known, BaseList2D*) {
  return known_or_not(id == 1033825 ? make_on_heap<VariationShaderData>() : nullptr, known);
}

// The list factories take no id, so null from them means only that memory ran out. FreeAlien needs
// the result held in a ListHead* variable.
RootMaterial* AllocAlienRootMaterial() { return make_on_heap<RootMaterial>(); }
RootObject* AllocAlienRootObject() { return make_on_heap<RootObject>(); }
RootLayer* AllocAlienRootLayer() { return make_on_heap<RootLayer>(); }
RootRenderData* AllocAlienRootRenderData() { return make_on_heap<RootRenderData>(); }
RootViewPanel* AllocC4DRootViewPanel() { return make_on_heap<RootViewPanel>(); }
LayerObject* AllocAlienLayer() { return make_on_heap<LayerObject>(); }

Bool GetWriterInfo(Int32& id, String& appname) {
  id = 1056206;
  appname = String("Tarnwick", STRINGENCODING_UTF8);
  return true;
}
