// The load test's command line and its run without a window.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "harness/load_test.h"

namespace ie::harness {

/// The program's parsed arguments.
struct TCommandLine {
  bool Headless = false;          ///< --headless
  bool Help = false;              ///< --help or -h
  bool TestOptionsGiven = false;  ///< any of --cycles, --jobs, --threads, --out
  TLoadTestOptions Test;          ///< the settings those options give (defaults otherwise)
  std::string Error;              ///< one line naming the first bad argument; empty when all are good
};

/// Parses the arguments after the program name. Never throws for bad input:
/// it fills Error instead.
TCommandLine ParseCommandLine(std::span<const std::string_view> Args);

/// The text printed for --help.
std::string UsageText();

/// Which front end a command line asks for.
enum class TFrontEnd { feHelp, feHeadless, feWindow, feError };

/// --help wins; then bad arguments; --headless, or no display, or no window in
/// this build, give the headless run. The window takes no options: options
/// given while the window would open are an error (set in Line.Error).
TFrontEnd ChooseFrontEnd(TCommandLine& Line, bool DisplayAvailable, bool WindowBuilt);

/// True when the environment names an X11 or Wayland display.
bool DisplayAvailable();

/// Runs the load test without a window: log lines go to Out, one per line,
/// in the order the window's log would show them (without its initial line);
/// a live progress line goes to Err when Progress is true; a summary of the
/// run goes to Err at the end. Ctrl-C (SIGINT) stops the running cycle like
/// the stop button and then ends the run. Returns the exit code: 0, 130
/// after Ctrl-C, 1 when the output folder could not be created or the run
/// failed.
int RunHeadless(const TLoadTestOptions& Options, std::ostream& Out, std::ostream& Err, bool Progress);

}  // namespace ie::harness
