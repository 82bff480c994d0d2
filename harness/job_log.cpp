#include "harness/job_log.h"

#include <iostream>
#include <utility>

#include <imaging/platform/thread.h>

namespace ie::harness {

namespace {

// Read and written on the main thread only.
TLogAppender gAppender;

}  // namespace

TLogAppender SetJobLogAppender(TLogAppender Appender) {
  return std::exchange(gAppender, std::move(Appender));
}

void ReportJobError(const std::string& Message) {
  const std::string line = "Error:" + Message;
  Synchronize([&line] {
    if (gAppender) {
      gAppender(line);
    } else {
      std::cerr << line << '\n';
    }
  });
}

}  // namespace ie::harness
