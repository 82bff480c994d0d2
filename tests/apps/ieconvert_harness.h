// Running ieconvert as a program, and the small inputs its tests feed it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tiff/tiff_oracle.h"

namespace ie::clitest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

/// What a run gave: the exit status and standard error.
struct TRun {
  int status = -1;
  std::string err;
};

/// Runs Command under bash (so process substitution works); "ieconvert" in
/// it is the program under test.
inline TRun RunShell(const std::string& command, const std::string& errFile) {
  std::string cmd;
  for (std::size_t i = 0; i < command.size();) {
    if (command.compare(i, 10, "ieconvert ") == 0 &&
        (i == 0 || command[i - 1] == ' ' || command[i - 1] == '|')) {
      cmd += std::string(IE_BIN_DIR) + "/ieconvert ";
      i += 10;
    } else {
      cmd += command[i++];
    }
  }
  std::string quoted;
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const int status = std::system(("bash -c '" + quoted + "' 2>" + errFile).c_str());
  TRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(errFile.c_str());
  return r;
}

/// A PPM of W x H with a gradient in red and blue and a band of green.
inline std::string Ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s += {static_cast<char>(x * 255 / (w > 1 ? w - 1 : 1)), static_cast<char>(y % 8 < 4 ? 200 : 20),
            static_cast<char>(255 - x * 255 / (w > 1 ? w - 1 : 1))};
  return s;
}

inline std::string Pgm(int w, int h) {
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s += static_cast<char>((x * 255 / (w > 1 ? w - 1 : 1) + y) & 0xFF);
  return s;
}

inline std::string Pbm(int w, int h) {
  std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  const auto rb = static_cast<std::size_t>((w + 7) / 8);
  for (int y = 0; y < h; ++y)
    for (std::size_t i = 0; i < rb; ++i) s += static_cast<char>((y * 37 + static_cast<int>(i) * 11) & 0xFF);
  return s;
}

/// One PNG chunk: length, type, data and CRC.
inline std::string PngChunk(const char* type, const Bytes& data) {
  std::string c;
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((v >> s) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  std::string body = type;
  body.append(data.begin(), data.end());
  c += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return c;
}

/// A minimal PNG (8-bit, colour type Colour: 0 grey, 2 RGB, 6 RGBA) with
/// Pixels rows of W * channels bytes; Extra (whole chunks) goes before the
/// picture data.
inline std::string Png(int w, int h, int colour, const Bytes& pixels, const std::string& extra = {}) {
  const int channels = colour == 0 ? 1 : colour == 2 ? 3 : 4;
  const auto chunk = PngChunk;
  Bytes ihdr = {0, 0, 0, 0, 0, 0, 0, 0, 8, static_cast<std::uint8_t>(colour), 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  Bytes raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y) * w * channels;
    raw.insert(raw.end(), row, row + w * channels);
  }
  uLongf size = compressBound(raw.size());
  Bytes z(size);
  compress(z.data(), &size, raw.data(), raw.size());
  z.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra + chunk("IDAT", z) +
         chunk("IEND", {});
}

/// One page as libtiff reads it.
struct TPage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, extra = 0;
  bool readable = false;  // every row decodes through libtiff's RGBA path
  bool operator==(const TPage&) const = default;
};

/// Every page of Path, read by libtiff; empty when it cannot be opened.
inline std::vector<TPage> Pages(const std::string& path) {
  std::vector<TPage> pages;
  tifftest::TLibtiffMessages quiet;
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  if (!t) return pages;
  do {
    TPage p;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &p.photometric);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &p.compression);
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_EXTRASAMPLES, &p.extra, &extra);
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(p.width) * p.height);
    const std::size_t before = quiet.Messages.size();
    p.readable = p.width > 0 && TIFFReadRGBAImage(t.get(), p.width, p.height, rgba.data(), 0) &&
                 quiet.Messages.size() == before;
    pages.push_back(p);
  } while (TIFFReadDirectory(t.get()));
  return pages;
}

/// Red, green and blue of every pixel of page Index of Path, top row first,
/// as libtiff renders it (Channels 3), or its green alone (Channels 1: the
/// grey level of a grey page; 1-bit as 0 and 255, white = 255 whatever the
/// photometric).
inline Bytes Levels(const std::string& path, int index, int channels) {
  tifftest::TLibtiffMessages quiet;
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  Bytes levels;
  if (!t || !TIFFSetDirectory(t.get(), static_cast<tdir_t>(index))) return levels;
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) return levels;
  for (std::uint32_t v : rgba) {
    if (channels == 3) levels.push_back(static_cast<std::uint8_t>(TIFFGetR(v)));
    levels.push_back(static_cast<std::uint8_t>(TIFFGetG(v)));
    if (channels == 3) levels.push_back(static_cast<std::uint8_t>(TIFFGetB(v)));
  }
  return levels;
}

inline Bytes GreyLevels(const std::string& path, int index = 0) { return Levels(path, index, 1); }
inline Bytes RGBLevels(const std::string& path, int index = 0) { return Levels(path, index, 3); }

// With IECONVERT_HOSTILE_REPORT set, a hostile-input test prints one
// Markdown row per case (what it gave, its peak memory and CPU time), so that
// a release build's figures can be gathered from a test run.
inline void ReportHostileCase(const std::string& Name, int Status, long PeakKiB, double CpuSeconds,
                              std::string Message) {
  if (std::getenv("IECONVERT_HOSTILE_REPORT") == nullptr) return;
  while (!Message.empty() && Message.back() == '\n') Message.pop_back();
  std::printf("| %s | %d | %s | %ld KiB | %.2f s |\n", Name.c_str(), Status, Message.c_str(), PeakKiB,
              CpuSeconds);
}

}  // namespace ie::clitest
