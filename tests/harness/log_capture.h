// Collects the lines that jobs hand to the main thread's log.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness/job_log.h"

namespace ie::harness {

// The lines of a program's output.
inline std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
