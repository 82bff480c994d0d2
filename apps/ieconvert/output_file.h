// Writing an output file so that it appears whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace ie::convert {

/// The output cannot be written; one line naming the file and the fault.
class EOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Writes Data to a temporary file beside FileName and renames it over
/// FileName once everything is on disk. On any failure the temporary file is
/// removed, FileName is left as it was, and EOutputError is thrown.
void WriteFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Data);

}  // namespace ie::convert
