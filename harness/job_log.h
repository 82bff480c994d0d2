// The channel by which jobs report errors to the main window's log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ie::harness {

/// Appends one line to the main window's log; runs on the main thread.
using TLogAppender = std::function<void(const std::string&)>;

/// Installs the appender used by ReportJobError and returns the previous one.
/// Main thread only. Without an appender, reports go to standard error.
TLogAppender SetJobLogAppender(TLogAppender Appender);

/// Hands "Error:" + Message to the main thread and returns once the line has
/// been appended there. Callable from any thread; a worker blocks until the
/// main thread processes messages or waits for a thread to end.
void ReportJobError(const std::string& Message);

/// How many errors ReportJobError has reported from the calling thread so
/// far: a job's wrapper compares it before and after the job to learn
/// whether the job failed.
std::int64_t JobErrorsReportedByThisThread() noexcept;

/// The message (without "Error:") of the last error ReportJobError reported
/// from the calling thread; empty before the first.
const std::string& LastJobErrorOfThisThread() noexcept;

}  // namespace ie::harness
