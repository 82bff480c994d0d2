// The load test program: the window, or the same cycles without one.
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/global_settings.h>
#include <imaging/version.h>
#include "harness/headless.h"

#ifdef IE_HAVE_GUI
#include "qt_window.h"
constexpr bool kWindowBuilt = true;
#else
constexpr bool kWindowBuilt = false;
#endif

namespace ie::harness {

namespace {

// The image machinery's settings exist from program start, before any window or job, to program end;
// the text rasteriser, loaded by the first canvas, is released at the end too.
class TImageMachinery {
 public:
  TImageMachinery() { IEInitialize(); }
  TImageMachinery(const TImageMachinery&) = delete;
  TImageMachinery& operator=(const TImageMachinery&) = delete;
  ~TImageMachinery() {
    ReleaseGDIPlus(true);
    IEFinalize();
  }
};

}  // namespace

}  // namespace ie::harness

int main(int argc, char** argv) {
  using namespace ie;
  using namespace ie::harness;
  const TImageMachinery machinery;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  TCommandLine line = ParseCommandLine(args);
  const TFrontEnd frontEnd = ChooseFrontEnd(line, DisplayAvailable(), kWindowBuilt);
  switch (frontEnd) {
    case TFrontEnd::feHelp:
      std::cout << UsageText();
      return 0;
    case TFrontEnd::feVersion:
      std::cout << "loadtest " << ie::Version << '\n';
      return 0;
    case TFrontEnd::feError:
      std::cerr << "loadtest: " << line.Error << '\n';
      return 2;
    case TFrontEnd::feRenderPage:
      return RenderPageFile(line.RenderPage, std::cerr);
    case TFrontEnd::feCompare:
      return RunCompare(line.Compare, std::cout, std::cerr);
    default:
      break;
  }
  // fontconfig is set up here, on the main thread, before any worker draws text.
  try {
    InitTextEngine();
  } catch (const std::exception& e) {
    std::cerr << "loadtest: " << e.what() << '\n';  // each job then reports its canvas error
  }
  switch (frontEnd) {
    case TFrontEnd::feHeadless:
      return RunHeadless(line.Test, line.Run, line.Compare, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    case TFrontEnd::feWindow:
#ifdef IE_HAVE_GUI
      return RunLoadTestWindow(argc, argv);
#else
      break;
#endif
    default:
      break;
  }
  return 2;
}
