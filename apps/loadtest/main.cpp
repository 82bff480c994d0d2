// The load test program: the window, or the same cycles without one.
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "harness/headless.h"
#include "image/global_settings.h"

#ifdef IE_HAVE_GUI
#include "qt_window.h"
constexpr bool kWindowBuilt = true;
#else
constexpr bool kWindowBuilt = false;
#endif

namespace {

// The image machinery's settings exist from program start, before any window or job, to program end.
class TImageMachinery {
 public:
  TImageMachinery() { IEInitialize(); }
  TImageMachinery(const TImageMachinery&) = delete;
  TImageMachinery& operator=(const TImageMachinery&) = delete;
  ~TImageMachinery() { IEFinalize(); }
};

}  // namespace

int main(int argc, char** argv) {
  const TImageMachinery machinery;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  TCommandLine line = ParseCommandLine(args);
  switch (ChooseFrontEnd(line, DisplayAvailable(), kWindowBuilt)) {
    case TFrontEnd::feHelp:
      std::cout << UsageText();
      return 0;
    case TFrontEnd::feError:
      std::cerr << "loadtest: " << line.Error << '\n';
      return 2;
    case TFrontEnd::feHeadless:
      return RunHeadless(line.Test, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    case TFrontEnd::feWindow:
#ifdef IE_HAVE_GUI
      return RunLoadTestWindow(argc, argv);
#else
      break;
#endif
  }
  return 2;
}
