// A deliberately strict TIFF LZW decoder written from TIFF 6.0, Section 13.
// libtiff stops decoding at the strip's last row, so it never looks at the
// final code, the EndOfInformation code or the padding; this decoder checks
// all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ie {

namespace tifftest {

struct TStrictLZWResult {
  std::vector<std::uint8_t> Data;
  std::string Error;      // empty when the strip is well formed
  int FinalNextCode = 0;  // the decoder's next free code when EOI came
  int ClearCount = 0;     // ClearCodes seen, the leading one included
  int MaxNextCode = 0;    // the largest next free code reached
};

inline TStrictLZWResult StrictLZWDecode(const std::vector<std::uint8_t>& in) {
  TStrictLZWResult r;
  std::size_t bitpos = 0;
  const std::size_t totalBits = in.size() * 8;
  int width = 9;
  const auto read = [&](int& code) {
    if (bitpos + static_cast<std::size_t>(width) > totalBits) return false;
    code = 0;
    for (int i = 0; i < width; ++i, ++bitpos)
      code = (code << 1) | ((in[bitpos >> 3] >> (7 - (bitpos & 7))) & 1);
    return true;
  };
  std::vector<std::vector<std::uint8_t>> table(4096);
  int next = 258;
  const auto reset = [&] {
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i)};
    next = 258;
    width = 9;
  };
  const auto fail = [&](const std::string& e) {
    r.Error = e + " at bit " + std::to_string(bitpos);
    return r;
  };
  reset();
  int code = 0;
  if (!read(code) || code != 256) return fail("strip does not start with ClearCode");
  r.ClearCount = 1;
  int old = -1;
  for (;;) {
    if (!read(code)) return fail("data ends without EndOfInformation");
    if (code == 257) break;
    if (code == 256) {
      ++r.ClearCount;
      reset();
      old = -1;
      continue;
    }
    std::vector<std::uint8_t> s;
    if (old < 0) {
      if (code > 255) return fail("first code after ClearCode is not a byte: " + std::to_string(code));
      s = table[static_cast<std::size_t>(code)];
    } else {
      if (code < next) {
        s = table[static_cast<std::size_t>(code)];
      } else if (code == next) {
        s = table[static_cast<std::size_t>(old)];
        s.push_back(s.front());
      } else {
        return fail("code " + std::to_string(code) + " beyond the table (next " + std::to_string(next) + ")");
      }
      if (next >= 4094) return fail("table not cleared before code 4094");
      std::vector<std::uint8_t> entry = table[static_cast<std::size_t>(old)];
      entry.push_back(s.front());
      table[static_cast<std::size_t>(next++)] = std::move(entry);
      // TIFF's early change: the code width grows when the next free code
      // reaches 511, 1023 and 2047.
      if (next == 511 || next == 1023 || next == 2047) ++width;
      if (next > r.MaxNextCode) r.MaxNextCode = next;
    }
    r.Data.insert(r.Data.end(), s.begin(), s.end());
    old = code;
  }
  r.FinalNextCode = next;
  // After EndOfInformation only zero bits up to the byte boundary, then nothing.
  for (; bitpos % 8 != 0; ++bitpos)
    if ((in[bitpos >> 3] >> (7 - (bitpos & 7))) & 1)
      return fail("padding after EndOfInformation is not zero");
  if (bitpos != totalBits) return fail("bytes after EndOfInformation");
  return r;
}

}  // namespace tifftest

}  // namespace ie
