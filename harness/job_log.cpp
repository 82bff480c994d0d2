/*
 * Routes job error lines to one appender on the main thread, or to standard error when none is
 * set, and keeps a per-thread count and last message so each job's wrapper can see its own
 * failures.
 */
#include "harness/job_log.h"

#include <iostream>
#include <utility>

#include <imaging/platform/thread.h>

namespace ie::harness {

namespace {

// Read and written on the main thread only.
TLogAppender gAppender;
// Thread-local, so concurrent workers never mix their counts or messages.
thread_local std::int64_t tReported = 0;
thread_local std::string tLastError;

}  // namespace

TLogAppender SetJobLogAppender(TLogAppender Appender) {
  return std::exchange(gAppender, std::move(Appender));
}

void ReportJobError(const std::string& Message) {
  ++tReported;
  tLastError = Message;
  const std::string line = "Error:" + Message;
  Synchronize([&line] {
    if (gAppender) {
      gAppender(line);
    } else {
      std::cerr << line << '\n';
    }
  });
}

std::int64_t JobErrorsReportedByThisThread() noexcept { return tReported; }

const std::string& LastJobErrorOfThisThread() noexcept { return tLastError; }

}  // namespace ie::harness
