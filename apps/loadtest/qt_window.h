// Opens the load test window and runs the application's message loop.
#pragma once

namespace ie::harness {

/// Creates the application object and the main window, shows it and runs the
/// message loop until the window is closed; returns the loop's exit code.
int RunLoadTestWindow(int& argc, char** argv);

}  // namespace ie::harness
