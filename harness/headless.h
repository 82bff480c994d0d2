// The load test's command line and its run without a window.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "harness/compare.h"
#include "harness/instrument.h"
#include "harness/load_test.h"

namespace ie::harness {

/// The program's parsed arguments.
struct TCommandLine {
  bool Headless = false;          ///< --headless
  bool Help = false;              ///< --help or -h
  bool Version = false;           ///< --version
  bool TestOptionsGiven = false;  ///< any option of the headless run
  TLoadTestOptions Test;          ///< the settings those options give (defaults otherwise)
  THeadlessOptions Run;           ///< --verify, --json, --report
  bool CompareCommand = false;    ///< "compare OLD NEW"
  /// compare's two files and options; for a run, --baseline in OldFile
  /// (empty without one) and its --fail-if-slower and --allow-different.
  TCompareOptions Compare;
  std::string RenderPage;  ///< --render-page FILE; empty when not given
  std::string Error;       ///< one line naming the first bad argument; empty when all are good
};

/// Parses the arguments after the program name with getopt_long: "--opt
/// value" and "--opt=value" alike, "--" ends the options, a repeated option
/// that takes a value is refused, and no other arguments are taken; but a
/// first argument "compare" takes two file names among compare's options
/// (--fail-if-slower, --allow-different, --help). Never
/// throws for bad input: it fills Error instead (without the program's
/// name). Not thread-safe (getopt's state is global).
TCommandLine ParseCommandLine(std::span<const std::string_view> Args);

/// The text printed for --help.
std::string UsageText();

/// Which front end a command line asks for.
enum class TFrontEnd { feHelp, feVersion, feRenderPage, feCompare, feHeadless, feWindow, feError };

/// --help wins; then bad arguments; then --version, then --render-page,
/// then compare;
/// --headless, or no display, or no window in this build, give the headless
/// run. The window takes no options: options given while the window would
/// open are an error (set in Line.Error).
TFrontEnd ChooseFrontEnd(TCommandLine& Line, bool DisplayAvailable, bool WindowBuilt);

/// True when the environment names an X11 or Wayland display.
bool DisplayAvailable();

/// Renders the test page in memory and writes it to FileName: PNG when the
/// name ends in ".png", binary PPM for ".ppm" and ".pnm" (any case). Returns
/// 0, or writes one line "loadtest: ..." to Err and returns 1.
int RenderPageFile(const std::string& FileName, std::ostream& Err);

/// Runs the load test without a window: log lines go to Out, one per line,
/// in the order the window's log would show them (without its initial line);
/// a live progress line goes to Err when Progress is true; a summary of the
/// run goes to Err at the end, with a warning line for anything the leak
/// watch saw grow. With Run.Verify every page is read back after its cycle
/// and a page that fails is an "Error:" line; Run.JsonFile and
/// Run.ReportFile receive the run report. Ctrl-C (SIGINT), SIGTERM and
/// SIGHUP stop the running cycle like the stop button and then end the run
/// (a second one ends the program at once, removing its temporary pages).
/// Returns the exit code: 128 + the signal after one (130 Ctrl-C, 143
/// SIGTERM, 129 SIGHUP); 1 when any job or page logged an error, the output
/// folder could not be created, a report could not be written or the run
/// failed; 0 otherwise.
int RunHeadless(const TLoadTestOptions& Options, const THeadlessOptions& Run, std::ostream& Out,
                std::ostream& Err, bool Progress);
/// The same, compared at the end with the baseline report Baseline.OldFile
/// when one is named: that report is read, and its workload checked against
/// Options (Baseline.AllowDifferent), before the first cycle; a report that
/// cannot be read or compared ends the program at once with one line on Err
/// and code 2. After the summary, the comparison goes to Err; the run then
/// exits 1 when it is slower than the baseline beyond Baseline.FailIfSlower.
int RunHeadless(const TLoadTestOptions& Options, const THeadlessOptions& Run, const TCompareOptions& Baseline,
                std::ostream& Out, std::ostream& Err, bool Progress);
int RunHeadless(const TLoadTestOptions& Options, std::ostream& Out, std::ostream& Err, bool Progress);

}  // namespace ie::harness
