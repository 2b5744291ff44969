/*
 * Renders a model file to a square PNG with VTK, off screen. create() builds one window, renderer
 * and pass chain, and render() reuses them: it clears the scene, sets the environment, loads the
 * model, adds lights, frames the camera and captures the pixels, stopping at the first step that
 * reports an error. Files that are not glTF are first converted to a temporary .glb in a folder
 * that lives as long as the renderer. VTK's errors go to a capturing window, from which load()
 * takes its failure text. Without an X display create() still succeeds, and render() reports the
 * lack.
 */
#include "tw2/thumb_worker/render_3d.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <X11/Xlib.h>
#include <stb_image_write.h>

#include <vtkCamera.h>
#include <vtkGLTFImporter.h>
#include <vtkHDRReader.h>
#include <vtkImageData.h>
#include <vtkLightKit.h>
#include <vtkLogger.h>
#include <vtkObjectFactory.h>
#include <vtkOpenGLRenderer.h>
#include <vtkOutputWindow.h>
#include <vtkRenderStepsPass.h>
#include <vtkRenderWindow.h>
#include <vtkSSAOPass.h>
#include <vtkSmartPointer.h>
#include <vtkTexture.h>
#include <vtkToneMappingPass.h>
#include <vtkUnsignedCharArray.h>
#include <vtkPointData.h>
#include <vtkWindowToImageFilter.h>

#include "tw2/convert3d/convert.hpp"
#include "tw2/convert3d/gltf_document.hpp"

namespace tw2::thumb_worker {
namespace {

// Keeps the library quiet and remembers its last error, which becomes the
// reply's text when a model cannot be read.
class CapturingOutputWindow : public vtkOutputWindow {
 public:
  static CapturingOutputWindow* New();
  vtkTypeMacro(CapturingOutputWindow, vtkOutputWindow);
  void DisplayText(const char*) override {}
  // Each error overwrites the one before, so only the latest is kept; load() empties it before an
  // import so that an earlier model's error is not reported.
  void DisplayErrorText(const char* text) override {
    if (text != nullptr) last_error = text;
  }
  void DisplayWarningText(const char*) override {}
  void DisplayGenericWarningText(const char*) override {}
  void DisplayDebugText(const char*) override {}
  std::string last_error;
};
vtkStandardNewMacro(CapturingOutputWindow);

bool display_available() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

// VTK's messages open with "ERROR: In <file>, line N" and the object's class
// and address before the message itself.
std::string vtk_message_text(const std::string& text) {
  auto nl = text.find('\n');
  std::string rest = nl == std::string::npos ? text : text.substr(nl + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  auto colon = rest.find("): ");
  if (colon != std::string::npos && rest.starts_with("vtk")) rest = rest.substr(colon + 3);
  // A message with nothing after its opening is returned whole rather than as an empty reason.
  return rest.empty() ? text : rest;
}

bool is_gltf(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Lower-cased so that "Model.GLB" is imported directly instead of being sent through the
  // converter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".glb" || ext == ".gltf";
}

}  // namespace

struct VtkModelRenderer::Impl {
  vtkSmartPointer<CapturingOutputWindow> messages;
  // Stays null, as do renderer, camera and ssao, when no display could be opened; render() checks
  // it before it touches any of them.
  vtkSmartPointer<vtkRenderWindow> window;
  vtkSmartPointer<vtkOpenGLRenderer> renderer;
  vtkSmartPointer<vtkCamera> camera;
  // Held apart from the pass chain because frame() rescales it for each model.
  vtkSmartPointer<vtkSSAOPass> ssao;
  vtkSmartPointer<vtkTexture> environment;
  // Path of the HDRI held in environment. Both are replaced together, and only after CanReadFile
  // accepted the new file, so a refused one leaves the cached texture usable.
  std::string environment_path;
  // Made with mkdtemp (mode 0700) so no other user can plant a file or link
  // under the names the conversions use.
  std::filesystem::path temp_folder;
  unsigned long temp_counter = 0;

  ~Impl() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // is empty when create() failed before the folder was made.
    std::error_code ec;
    if (!temp_folder.empty()) std::filesystem::remove_all(temp_folder, ec);
  }

  void clear_scene() {
    renderer->RemoveAllViewProps();
    // render() adds a new light kit for each request, so lights left here would add up from one
    // picture to the next.
    renderer->RemoveAllLights();
  }

  std::expected<void, std::string> set_environment(const std::string& hdri) {
    // Lighting is switched off explicitly, because the shared renderer may still hold the texture
    // of an earlier request. The cached texture itself is kept for later use.
    if (hdri.empty()) {
      renderer->UseImageBasedLightingOff();
      renderer->SetEnvironmentTexture(nullptr);
      return {};
    }
    if (hdri != environment_path || environment == nullptr) {
      auto reader = vtkSmartPointer<vtkHDRReader>::New();
      if (!reader->CanReadFile(hdri.c_str())) return std::unexpected("cannot read HDRI file: " + hdri);
      reader->SetFileName(hdri.c_str());
      auto texture = vtkSmartPointer<vtkTexture>::New();
      texture->SetInputConnection(reader->GetOutputPort());
      texture->SetColorModeToDirectScalars();
      texture->MipmapOn();
      texture->InterpolateOn();
      environment = texture;
      environment_path = hdri;
    }
    renderer->UseImageBasedLightingOn();
    renderer->SetEnvironmentTexture(environment);
    return {};
  }

  std::expected<void, std::string> load(const std::string& src) {
    std::filesystem::path path(src);
    std::error_code ec;
    // Turns away folders and pipes as well as missing files, before a converter or importer opens
    // them.
    if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("cannot open file: " + src);
    std::filesystem::path model = path;
    std::filesystem::path converted;
    if (!is_gltf(path)) {
      // The counter gives each conversion a name of its own: 1.glb, 2.glb and so on.
      converted = temp_folder / (std::to_string(++temp_counter) + ".glb");
      tw2::convert3d::ConvertOptions options;
      options.preview_adjustments = true;
      auto result = tw2::convert3d::convert_to_gltf(path, converted, options, nullptr);
      if (!result) {
        // Each way out from here on removes the converted file, and a failed removal is ignored,
        // so it never hides the real result.
        std::filesystem::remove(converted, ec);
        return std::unexpected(result.error().text());
      }
      model = converted;
    }
    // The importer trusts the document: it follows the node hierarchy by
    // recursion, so a loop or a very deep chain would end the worker on a
    // stack overflow and a node listed under several parents would keep it
    // busy past every time limit, and it reads as many elements as an
    // accessor's count declares, past the end of the buffer it loaded.
    if (auto trees = tw2::convert3d::check_gltf_file(model); !trees) {
      if (!converted.empty()) std::filesystem::remove(converted, ec);
      return std::unexpected("failed to load file: " + src + ": " + trees.error().detail);
    }
    messages->last_error.clear();
    auto importer = vtkSmartPointer<vtkGLTFImporter>::New();
    importer->SetFileName(model.c_str());
    importer->SetRenderWindow(window);
    importer->Update();
    if (!converted.empty()) std::filesystem::remove(converted, ec);
    // Success is judged by what reached the scene: an importer error that still left something to
    // draw is not reported. This relies on render() having cleared the scene before.
    if (renderer->GetViewProps()->GetNumberOfItems() == 0) {
      std::string why = messages->last_error.empty() ? "no geometry" : vtk_message_text(messages->last_error);
      return std::unexpected("failed to load file: " + src + ": " + why);
    }
    return {};
  }

  void frame() {
    renderer->SetActiveCamera(camera);
    // Azimuth and Elevation turn the camera from where it stands, and the camera is shared between
    // requests, so position, focal point and view-up start from fixed values. The model must
    // already be loaded, as the bounds are measured from the visible props.
    camera->SetPosition(0, 0, 1);
    camera->SetFocalPoint(0, 0, 0);
    camera->SetViewUp(0, 1, 0);
    double bounds[6];
    renderer->ComputeVisiblePropBounds(bounds);
    renderer->ResetCamera(bounds);
    camera->Zoom(0.9);
    camera->Azimuth(20);
    camera->Elevation(20);
    // Elevation tilts the line of sight but not the view-up vector, so the two are made
    // perpendicular again.
    camera->OrthogonalizeViewUp();
    // Fitted last, because the near and far planes set by ResetCamera belonged to the position
    // before the turns.
    renderer->ResetCameraClippingRange(bounds);
    // A box of 3 by 4 by 12 has a diagonal of 13, which gives a radius of 1.3 and a bias of 0.013.
    double diagonal = std::sqrt((bounds[1] - bounds[0]) * (bounds[1] - bounds[0]) +
                                (bounds[3] - bounds[2]) * (bounds[3] - bounds[2]) +
                                (bounds[5] - bounds[4]) * (bounds[5] - bounds[4]));
    // Occlusion radius and bias scale with the model.
    ssao->SetRadius(0.1 * diagonal);
    ssao->SetBias(0.001 * diagonal);
  }

  std::expected<void, std::string> capture(const std::string& out, int size) {
    auto grab = vtkSmartPointer<vtkWindowToImageFilter>::New();
    grab->SetInput(window);
    grab->SetInputBufferTypeToRGB();
    grab->ReadFrontBufferOff();
    // No separate Render() call is needed: with this on, Update() draws the scene itself and then
    // reads the back buffer.
    grab->ShouldRerenderOn();
    grab->Update();
    vtkImageData* image = grab->GetOutput();
    int dims[3];
    image->GetDimensions(dims);
    auto* scalars = vtkUnsignedCharArray::SafeDownCast(image->GetPointData()->GetScalars());
    // The row arithmetic below relies on exactly size by size pixels of three bytes, so a window
    // that came out in another size is refused here.
    if (scalars == nullptr || dims[0] != size || dims[1] != size || scalars->GetNumberOfComponents() != 3)
      return std::unexpected(std::string("render produced no image"));
    // The window's rows run from the bottom; PNG rows from the top.
    const unsigned char* bottom_up = scalars->GetPointer(0);
    const std::size_t stride = static_cast<std::size_t>(size) * 3;
    // Starting at the last row in memory and stepping by a negative stride flips the picture
    // without a copy. For size 256 the stride is 768 and writing starts at byte 195840.
    if (stbi_write_png(out.c_str(), size, size, 3, bottom_up + stride * (size - 1), -static_cast<int>(stride)) == 0)
      return std::unexpected("failed to write image: " + out);
    return {};
  }
};

VtkModelRenderer::VtkModelRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to destroy it.
VtkModelRenderer::~VtkModelRenderer() = default;

std::expected<std::unique_ptr<VtkModelRenderer>, std::string> VtkModelRenderer::create() {
  auto impl = std::make_unique<Impl>();
  impl->messages = vtkSmartPointer<CapturingOutputWindow>::New();
  // Installed before the window, renderer and passes are made, so that their errors are captured
  // too.
  vtkOutputWindow::SetInstance(impl->messages);
  // Errors still reach the capturing window; nothing goes to standard error.
  vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_OFF);
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "tw-thumb-worker-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot make a temporary folder in " + base.string() + ": " +
                           std::error_code(errno, std::generic_category()).message());
  // mkdtemp has replaced the X's in place, so pattern now names the real folder, and from here on
  // ~Impl removes it.
  impl->temp_folder = pattern;
  if (display_available()) {
    impl->window = vtkSmartPointer<vtkRenderWindow>::New();
    impl->window->SetOffScreenRendering(1);
    impl->window->SetMultiSamples(0);
    impl->renderer = vtkSmartPointer<vtkOpenGLRenderer>::New();
    impl->renderer->SetBackground(0.2, 0.2, 0.2);
    impl->renderer->UseFXAAOn();
    // Lights come from the kit that render() adds; VTK would otherwise put a light of its own into
    // a scene that has none.
    impl->renderer->SetAutomaticLightCreation(false);
    // Scene, then ambient occlusion, then tone mapping of the lit result.
    auto steps = vtkSmartPointer<vtkRenderStepsPass>::New();
    impl->ssao = vtkSmartPointer<vtkSSAOPass>::New();
    impl->ssao->SetDelegatePass(steps);
    impl->ssao->SetKernelSize(32);
    impl->ssao->BlurOn();
    auto tone = vtkSmartPointer<vtkToneMappingPass>::New();
    tone->SetToneMappingType(vtkToneMappingPass::GenericFilmic);
    tone->SetGenericFilmicDefaultPresets();
    tone->SetDelegatePass(impl->ssao);
    // Only the outermost pass is set. Each pass runs its delegate first: tone mapping calls
    // occlusion, which calls the render steps.
    impl->renderer->SetPass(tone);
    impl->window->AddRenderer(impl->renderer);
    impl->camera = vtkSmartPointer<vtkCamera>::New();
    impl->renderer->SetActiveCamera(impl->camera);
  }
  return std::unique_ptr<VtkModelRenderer>(new VtkModelRenderer(std::move(impl)));
}

std::expected<void, std::string> VtkModelRenderer::render(const std::string& src, const std::string& out, int size,
                                                          const std::string& hdri) {
  Impl& s = *impl_;
  if (s.window == nullptr) return std::unexpected(std::string("3D rendering needs an X display; none could be opened"));
  // No model stays loaded between requests, also when a step throws.
  struct ClearAtExit {
    Impl& s;
    ~ClearAtExit() { s.clear_scene(); }
  } clear_at_exit{s};
  s.window->SetSize(size, size);
  // Needed before loading, since load() takes any prop in the scene as a sign of success.
  s.clear_scene();
  std::expected<void, std::string> result = s.set_environment(hdri);
  // The environment goes first, so an unreadable HDRI fails the request before a possibly long
  // conversion starts.
  if (result) result = s.load(src);
  if (result) {
    auto kit = vtkSmartPointer<vtkLightKit>::New();
    kit->AddLightsToRenderer(s.renderer);
    s.frame();
    result = s.capture(out, size);
  }
  return result;
}

}  // namespace tw2::thumb_worker
