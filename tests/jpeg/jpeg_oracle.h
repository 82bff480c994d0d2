// libjpeg-turbo as the independent judge of the streams we write: a decoder
// and a walker over the segments before the first scan.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
namespace ie {

// clang-format on

namespace jpeg_oracle {

struct Decoded {
  int width = 0, height = 0, components = 0;
  J_COLOR_SPACE jpegColorSpace = JCS_UNKNOWN;
  bool jfif = false, adobe = false, progressive = false;
  int jfifMajor = 0, jfifMinor = 0, densityUnit = 0, xDensity = 0, yDensity = 0;
  std::vector<int> hSamp, vSamp, componentIds;
  std::vector<std::uint8_t> pixels;  // rows of width * components, top row first
  std::uint8_t at(int x, int y, int c) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * components + c];
  }
};

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

inline void ErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }

// Kept free of objects with destructors between setjmp and the codec calls.
inline bool DecodeInto(const std::vector<std::uint8_t>& data, Decoded& out, jpeg_decompress_struct& d,
                       ErrorMgr& err, J_COLOR_SPACE outSpace) {
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  if (outSpace != JCS_UNKNOWN) d.out_color_space = outSpace;
  out.width = static_cast<int>(d.image_width);
  out.height = static_cast<int>(d.image_height);
  out.jpegColorSpace = d.jpeg_color_space;
  out.jfif = d.saw_JFIF_marker;
  out.jfifMajor = d.JFIF_major_version;
  out.jfifMinor = d.JFIF_minor_version;
  out.densityUnit = d.density_unit;
  out.xDensity = d.X_density;
  out.yDensity = d.Y_density;
  out.adobe = d.saw_Adobe_marker;
  out.progressive = d.progressive_mode;
  for (int i = 0; i < d.num_components; ++i) {
    out.hSamp.push_back(d.comp_info[i].h_samp_factor);
    out.vSamp.push_back(d.comp_info[i].v_samp_factor);
    out.componentIds.push_back(d.comp_info[i].component_id);
  }
  jpeg_start_decompress(&d);
  out.components = d.output_components;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<std::size_t>(d.output_scanline) * out.width * out.components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  return true;
}

/// Decodes a complete JPEG stream; nullopt when libjpeg rejects it.
/// outSpace JCS_UNKNOWN keeps libjpeg's default output space.
inline std::optional<Decoded> Decode(const std::vector<std::uint8_t>& data,
                                     J_COLOR_SPACE outSpace = JCS_UNKNOWN) {
  Decoded out;
  jpeg_decompress_struct d{};
  ErrorMgr err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  const bool ok = DecodeInto(data, out, d, err, outSpace);
  jpeg_destroy_decompress(&d);
  if (!ok) return std::nullopt;
  return out;
}

struct Segment {
  int marker = 0;                  // second byte of the marker (0xE0 for APP0 ...)
  std::size_t offset = 0;          // of the FF byte
  std::vector<std::uint8_t> data;  // without marker and length
};

/// The segments from SOI up to and including SOS (the scan data is not
/// walked). Empty when the stream does not start with SOI.
inline std::vector<Segment> Segments(const std::vector<std::uint8_t>& s) {
  std::vector<Segment> out;
  if (s.size() < 2 || s[0] != 0xFF || s[1] != 0xD8) return out;
  std::size_t pos = 2;
  while (pos + 4 <= s.size() && s[pos] == 0xFF) {
    Segment seg;
    seg.marker = s[pos + 1];
    seg.offset = pos;
    const std::size_t len = (std::size_t{s[pos + 2]} << 8) | s[pos + 3];
    if (len < 2 || pos + 2 + len > s.size()) break;
    seg.data.assign(s.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                    s.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
    out.push_back(std::move(seg));
    if (out.back().marker == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

inline int CountMarker(const std::vector<Segment>& segs, int marker) {
  int n = 0;
  for (const Segment& s : segs) n += s.marker == marker;
  return n;
}

inline bool EndsWithEOI(const std::vector<std::uint8_t>& s) {
  return s.size() >= 2 && s[s.size() - 2] == 0xFF && s[s.size() - 1] == 0xD9;
}

}  // namespace jpeg_oracle

}  // namespace ie
