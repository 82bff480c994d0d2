#include "pnm_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <imaging/image/bitmap.h>

namespace ie::convert {

namespace {

enum class TLayout { Bilevel, Grey, GreyAlpha, RGB, RGBAlpha, CMYK };

struct THeader {
  long long width = -1, height = -1, depth = -1, maxval = -1;
  TLayout layout = TLayout::Grey;
  bool pbm = false;  // P4: packed bits, 1 = black
};

class TParser {
 public:
  TParser(const std::string& name, const std::vector<std::uint8_t>& data) : fName(name), fData(data) {}

  [[noreturn]] void Fail(const std::string& what) const { throw EImageInputError(fName + ": " + what); }

  // Skips white space and # comments.
  void SkipSpace() {
    while (fPos < fData.size()) {
      if (fData[fPos] == '#') {
        while (fPos < fData.size() && fData[fPos] != '\n') ++fPos;
      } else if (std::isspace(fData[fPos])) {
        ++fPos;
      } else {
        return;
      }
    }
  }

  long long Number(const char* what) {
    SkipSpace();
    if (fPos >= fData.size() || !std::isdigit(fData[fPos])) Fail(std::string("bad or missing ") + what);
    long long v = 0;
    while (fPos < fData.size() && std::isdigit(fData[fPos])) {
      v = v * 10 + (fData[fPos++] - '0');
      if (v > 1'000'000'000) Fail(std::string(what) + " out of range");
    }
    return v;
  }

  std::string Word() {
    while (fPos < fData.size() && (fData[fPos] == ' ' || fData[fPos] == '\t')) ++fPos;
    std::string w;
    while (fPos < fData.size() && !std::isspace(fData[fPos])) w += static_cast<char>(fData[fPos++]);
    return w;
  }

  void SkipLine() {
    while (fPos < fData.size() && fData[fPos] != '\n') ++fPos;
    if (fPos < fData.size()) ++fPos;
  }

  // Exactly one white-space byte ends a P4-P6 header.
  void EndOfHeader() {
    if (fPos >= fData.size() || !std::isspace(fData[fPos])) Fail("malformed header");
    ++fPos;
  }

  std::size_t fPos = 0;

 private:
  const std::string& fName;
  const std::vector<std::uint8_t>& fData;
};

THeader ParsePAM(TParser& p) {
  THeader h;
  std::string tuple;
  for (;;) {
    p.SkipSpace();
    const std::string key = p.Word();
    if (key.empty()) p.Fail("PAM header without ENDHDR");
    if (key == "ENDHDR") {
      p.SkipLine();
      break;
    }
    if (key == "WIDTH") {
      h.width = p.Number("width");
    } else if (key == "HEIGHT") {
      h.height = p.Number("height");
    } else if (key == "DEPTH") {
      h.depth = p.Number("depth");
    } else if (key == "MAXVAL") {
      h.maxval = p.Number("maxval");
    } else if (key == "TUPLTYPE") {
      tuple = p.Word();
      p.SkipLine();
    } else {
      p.Fail("unknown PAM header line \"" + key + "\"");
    }
  }
  if (h.width < 0 || h.height < 0 || h.depth < 0 || h.maxval < 0) p.Fail("incomplete PAM header");
  struct TType {
    const char* name;
    TLayout layout;
    int depth;
  };
  static constexpr TType kTypes[] = {
      {"BLACKANDWHITE", TLayout::Bilevel, 1},     {"GRAYSCALE", TLayout::Grey, 1},
      {"GRAYSCALE_ALPHA", TLayout::GreyAlpha, 2}, {"RGB", TLayout::RGB, 3},
      {"RGB_ALPHA", TLayout::RGBAlpha, 4},        {"CMYK", TLayout::CMYK, 4},
  };
  // Without a tuple type the depth says what the samples are.
  static constexpr TLayout kByDepth[] = {TLayout::Grey, TLayout::GreyAlpha, TLayout::RGB, TLayout::RGBAlpha};
  bool known = false;
  for (const TType& t : kTypes) {
    if (tuple != t.name) continue;
    if (h.depth != t.depth) p.Fail("TUPLTYPE " + tuple + " needs DEPTH " + std::to_string(t.depth));
    h.layout = t.layout;
    known = true;
  }
  if (!known) {
    if (!tuple.empty()) p.Fail("unsupported TUPLTYPE " + tuple);
    if (h.depth < 1 || h.depth > 4) p.Fail("unsupported DEPTH " + std::to_string(h.depth));
    h.layout = kByDepth[h.depth - 1];
  }
  return h;
}

THeader ParseHeader(TParser& p, const std::vector<std::uint8_t>& data) {
  if (data.size() < 2 || data[0] != 'P' || data[1] < '4' || data[1] > '7')
    p.Fail("not a binary PNM/PAM image (magic P4, P5, P6 or P7 expected)");
  p.fPos = 2;
  THeader h;
  const char kind = static_cast<char>(data[1]);
  if (kind == '7') {
    h = ParsePAM(p);
  } else {
    h.width = p.Number("width");
    h.height = p.Number("height");
    h.maxval = kind == '4' ? 1 : p.Number("maxval");
    p.EndOfHeader();
    h.pbm = kind == '4';
    h.layout = kind == '4' ? TLayout::Bilevel : kind == '5' ? TLayout::Grey : TLayout::RGB;
    h.depth = kind == '6' ? 3 : 1;
  }
  if (h.width < 1 || h.height < 1) p.Fail("empty image");
  if (h.width > PNMMaxDimension || h.height > PNMMaxDimension)
    p.Fail("image size " + std::to_string(h.width) + " x " + std::to_string(h.height) + " too large");
  if (h.maxval < 1 || h.maxval > 65535) p.Fail("maxval " + std::to_string(h.maxval) + " out of range");
  if (h.layout == TLayout::Bilevel && h.maxval != 1) p.Fail("bilevel image needs maxval 1");
  return h;
}

// Reads one sample and rescales it to Bits (8 or 16).
class TSampleReader {
 public:
  TSampleReader(const std::uint8_t* p, long long maxval) : fP(p), fMax(static_cast<std::uint32_t>(maxval)) {}
  std::uint32_t Raw() {
    std::uint32_t v = *fP++;
    if (fMax > 255) v = (v << 8) | *fP++;
    return v > fMax ? fMax : v;
  }
  std::uint8_t Next8() {
    const std::uint32_t v = Raw();
    return static_cast<std::uint8_t>(fMax == 255 ? v : (v * 255 + fMax / 2) / fMax);
  }
  std::uint16_t Next16() {
    const std::uint32_t v = Raw();
    return static_cast<std::uint16_t>(fMax == 65535 ? v : (v * 65535 + fMax / 2) / fMax);
  }

 private:
  const std::uint8_t* fP;
  std::uint32_t fMax;
};

TIEPixelFormat FormatFor(const THeader& h) {
  const bool wide = h.maxval > 255;
  switch (h.layout) {
    case TLayout::Bilevel:
      return ie1g;
    case TLayout::Grey:
      return wide ? ie16g : ie8g;
    case TLayout::RGB:
      return wide ? ie48RGB : ie24RGB;
    case TLayout::CMYK:
      return ieCMYK;
    case TLayout::GreyAlpha:
    case TLayout::RGBAlpha:
      break;
  }
  return ie24RGB;
}

void ConvertRow(const THeader& h, const std::uint8_t* src, TIEBitmap& bmp, TIEBitmap* alpha, int y) {
  const int W = static_cast<int>(h.width);
  std::uint8_t* dst = bmp.ScanLine(y);
  if (h.pbm) {
    const int n = (W + 7) / 8;
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
    return;
  }
  TSampleReader in(src, h.maxval);
  switch (h.layout) {
    case TLayout::Bilevel:
      std::memset(dst, 0, static_cast<std::size_t>((W + 7) / 8));
      for (int x = 0; x < W; ++x)
        if (in.Raw() != 0) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80 >> (x & 7)));
      break;
    case TLayout::Grey:
      if (h.maxval > 255) {
        auto* d = reinterpret_cast<std::uint16_t*>(dst);
        for (int x = 0; x < W; ++x) d[x] = in.Next16();
      } else {
        for (int x = 0; x < W; ++x) dst[x] = in.Next8();
      }
      break;
    case TLayout::RGB:
      if (h.maxval > 255) {
        auto* d = reinterpret_cast<TRGB48*>(dst);
        for (int x = 0; x < W; ++x) {
          d[x].r = in.Next16();
          d[x].g = in.Next16();
          d[x].b = in.Next16();
        }
      } else {
        auto* d = reinterpret_cast<TRGB*>(dst);
        for (int x = 0; x < W; ++x) {
          d[x].r = in.Next8();
          d[x].g = in.Next8();
          d[x].b = in.Next8();
        }
      }
      break;
    case TLayout::CMYK: {
      auto* d = reinterpret_cast<TCMYK*>(dst);
      for (int x = 0; x < W; ++x) {
        d[x].c = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].m = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].y = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].k = static_cast<std::uint8_t>(255 - in.Next8());
      }
      break;
    }
    case TLayout::GreyAlpha:
    case TLayout::RGBAlpha: {
      auto* d = reinterpret_cast<TRGB*>(dst);
      std::uint8_t* a = alpha->ScanLine(y);
      for (int x = 0; x < W; ++x) {
        if (h.layout == TLayout::GreyAlpha) {
          d[x].r = d[x].g = d[x].b = in.Next8();
        } else {
          d[x].r = in.Next8();
          d[x].g = in.Next8();
          d[x].b = in.Next8();
        }
        a[x] = in.Next8();
      }
      break;
    }
  }
}

}  // namespace

std::unique_ptr<TIEBitmap> ReadPNM(const std::string& FileName) {
  std::ifstream file(FileName, std::ios::binary);
  if (!file) throw EImageInputError(FileName + ": cannot open (" + std::strerror(errno) + ")");
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  if (file.bad()) throw EImageInputError(FileName + ": read error");

  TParser parser(FileName, data);
  const THeader h = ParseHeader(parser, data);
  const long long bytesPerSample = h.maxval > 255 ? 2 : 1;
  const long long rowBytes = h.pbm ? (h.width + 7) / 8 : h.width * h.depth * bytesPerSample;
  const long long need = rowBytes * h.height;
  const long long have = static_cast<long long>(data.size() - parser.fPos);
  if (have < need)
    parser.Fail("truncated: " + std::to_string(need) + " bytes of pixel data expected, " +
                std::to_string(have) + " present");

  const int W = static_cast<int>(h.width);
  const int H = static_cast<int>(h.height);
  auto bmp = std::make_unique<TIEBitmap>(W, H, FormatFor(h));
  if (bmp->Width() != W || bmp->Height() != H) parser.Fail("not enough memory for the image");
  TIEBitmap* alpha = nullptr;
  if (h.layout == TLayout::GreyAlpha || h.layout == TLayout::RGBAlpha) {
    alpha = bmp->AlphaChannel();
    if (alpha == nullptr || alpha->Width() != W) parser.Fail("not enough memory for the alpha channel");
  }
  const std::uint8_t* src = data.data() + parser.fPos;
  for (int y = 0; y < H; ++y, src += rowBytes) ConvertRow(h, src, *bmp, alpha, y);
  if (alpha != nullptr) alpha->SyncFull();
  return bmp;
}

}  // namespace ie::convert
