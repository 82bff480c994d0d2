// Collects the lines that jobs hand to the main thread's log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness/job_log.h"

namespace ie::harness {

class LogCapture {
 public:
  LogCapture() {
    fPrevious = SetJobLogAppender([this](const std::string& line) { Lines.push_back(line); });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { SetJobLogAppender(std::move(fPrevious)); }

  std::vector<std::string> Lines;  // main thread only

 private:
  TLogAppender fPrevious;
};

}  // namespace ie::harness
