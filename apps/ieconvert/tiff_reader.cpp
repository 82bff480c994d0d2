// TIFF pictures through libtiff, every page of the chain in turn. Common
// layouts are read row by row into the bitmap; others that libtiff can
// render are read as RGBA.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include "input_readers.h"

namespace ie::convert {

namespace {

// libtiff reads through these from a seekable source.
struct TClient {
  TByteSource* source;
  std::uint64_t pos = 0;
  std::string error;  // libtiff's first error message
  std::string lost;   // libtiff's first warning that means lost data
};

tmsize_t ClientRead(thandle_t h, void* buffer, tmsize_t size) {
  auto* c = static_cast<TClient*>(h);
  try {
    const std::size_t n = c->source->ReadAt(c->pos, buffer, static_cast<std::size_t>(size));
    c->pos += n;
    return static_cast<tmsize_t>(n);
  } catch (const std::exception& e) {
    if (c->error.empty()) c->error = e.what();
    return -1;
  }
}

tmsize_t ClientWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t ClientSeek(thandle_t h, toff_t offset, int whence) {
  auto* c = static_cast<TClient*>(h);
  const auto size = static_cast<std::uint64_t>(c->source->Size());
  std::uint64_t base = whence == SEEK_CUR ? c->pos : whence == SEEK_END ? size : 0;
  c->pos = base + offset;
  return c->pos;
}

int ClientClose(thandle_t) { return 0; }
toff_t ClientSize(thandle_t h) { return static_cast<toff_t>(static_cast<TClient*>(h)->source->Size()); }
int ClientMap(thandle_t, void**, toff_t*) { return 0; }
void ClientUnmap(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<TClient*>(user);
  if (c->error.empty()) {
    char text[300];
    std::vsnprintf(text, sizeof text, fmt, ap);
    c->error = text;
    (void)module;
  }
  return 1;
}

// The tags whose values ieconvert uses, for the pixels or for what it carries
// into its output, as libtiff names them: a warning that one of them was
// dropped or cut means a wrong page.
constexpr const char* kUsedTags[] = {
    "ImageWidth",
    "ImageLength",
    "BitsPerSample",
    "Compression",
    "PhotometricInterpretation",
    "FillOrder",
    "StripOffsets",
    "Orientation",
    "SamplesPerPixel",
    "RowsPerStrip",
    "StripByteCounts",
    "XResolution",
    "YResolution",
    "PlanarConfiguration",
    "ResolutionUnit",
    "TransferFunction",
    "ColorMap",
    "TileWidth",
    "TileLength",
    "TileOffsets",
    "TileByteCounts",
    "InkSet",
    "ExtraSamples",
    "SampleFormat",
    "Predictor",
    "Group3Options",
    "Group4Options",
    "YCbCrCoefficients",
    "YCbCrSubsampling",
    "YCbCrPositioning",
    "ReferenceBlackWhite",
    "JPEGTables",
    "JpegInterchangeFormat",
    "JpegInterchangeFormatLength",
    "JpegProc",
    "JpegQTables",
    "JpegDcTables",
    "JpegAcTables",
    "JpegRestartInterval",
    "ICC Profile",
    "XMLPacket",
    "RichTIFFIPTC",
    "EXIFIFDOffset",
    "Make",
    "Model",
    "Software",
    "DateTime",
    "Artist",
    "Copyright",
};

// libtiff's warnings that lose nothing ieconvert reads or writes. Every
// other warning fails the page: a codec's (damaged compressed data, the
// JPEG codec passing on libjpeg's "Corrupt JPEG data"), a page chain that
// loops, a used tag dropped or cut, and any warning not known here.
bool BenignWarning(const std::string& Text) {
  static constexpr const char* kBenign[] = {
      // A private or unknown tag: its value reaches nothing ieconvert writes.
      "Unknown field with tag",
      // libtiff ends the text itself: the text is all there.
      "does not end in null byte",
      // The directory is read all the same.
      "tags are not sorted in ascending order",
      // Tiles of an unusual size are read all the same.
      "Nonstandard tile",
      // Channels beyond the colour ones become extra samples, as ieconvert
      // would read them anyway.
      "Defining non-color channels as ExtraSamples",
      // Strip sizes of uncompressed data computed from the picture size; a
      // strip that then falls short is a read error of its own.
      "calculating from imagelength",
      // libtiff reads the coding and layout the compressed data declares,
      // in place of a missing or contradicting tag.
      "assuming data is YCbCr",
      "assuming data is contig",
      "assuming subsampling inside JPEG data is correct",
      "BitsPerSample tag is missing, assuming 8 bits",
      "SamplesPerPixel tag is missing",
      // More values than the tag holds: the extra ones are dropped, the
      // ones it holds are all there.
      "; tag trimmed",
      // A colour map of 8-bit levels, read as such.
      "Assuming 8-bit colormap",
  };
  for (const char* b : kBenign)
    if (Text.find(b) != std::string::npos) return true;
  // A tag dropped or cut: benign when ieconvert does not use its value.
  const std::size_t open = Text.find('"');
  const std::size_t close = open == std::string::npos ? open : Text.find('"', open + 1);
  if (close != std::string::npos &&
      (Text.find("ignored") != std::string::npos || Text.find("Ignor") != std::string::npos ||
       Text.find("truncated") != std::string::npos)) {
    const std::string tag = Text.substr(open + 1, close - open - 1);
    for (const char* used : kUsedTags)
      if (tag == used) return false;
    return true;
  }
  return false;
}

int OnWarning(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* c = static_cast<TClient*>(user);
  char text[300];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (c->lost.empty() && !BenignWarning(text)) c->lost = text;
  return 1;
}

std::string PhotometricName(std::uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_MINISWHITE:
      return "min-is-white";
    case PHOTOMETRIC_MINISBLACK:
      return "min-is-black";
    case PHOTOMETRIC_RGB:
      return "RGB";
    case PHOTOMETRIC_PALETTE:
      return "palette";
    case PHOTOMETRIC_MASK:
      return "mask";
    case PHOTOMETRIC_SEPARATED:
      return "separated";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr";
    case PHOTOMETRIC_CIELAB:
      return "CIE L*a*b*";
    default:
      return "photometric " + std::to_string(p);
  }
}

// Grey samples of Bits (9 to 32) bits scaled to 16 bits, the largest value
// staying white: packed most significant bit first as TIFF stores them,
// except the 24- and 32-bit ones that libtiff hands in the machine's order.
void WideGreyRow(const std::uint8_t* In, std::uint16_t* Out, std::uint32_t Width, int Bits) {
  if (Bits == 32) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(In);
    for (std::uint32_t x = 0; x < Width; ++x)
      Out[x] = static_cast<std::uint16_t>((std::uint64_t{in[x]} * 65535 + 0x7FFFFFFF) / 0xFFFFFFFFu);
    return;
  }
  if (Bits == 24) {
    // Three bytes each, put into the machine's order by libtiff.
    for (std::uint32_t x = 0; x < Width; ++x, In += 3)
      Out[x] = static_cast<std::uint16_t>(In[2] << 8 | In[1]);
    return;
  }
  std::uint64_t bitPos = 0;
  const std::uint32_t max = (1u << Bits) - 1;
  for (std::uint32_t x = 0; x < Width; ++x, bitPos += static_cast<std::uint64_t>(Bits)) {
    std::uint32_t v = 0;
    for (int i = 0; i < Bits; ++i) {
      const std::uint64_t p = bitPos + static_cast<std::uint64_t>(i);
      v = (v << 1) | ((In[p >> 3] >> (7 - (p & 7))) & 1u);
    }
    Out[x] = static_cast<std::uint16_t>((std::uint64_t{v} * 65535 + max / 2) / max);
  }
}

// The largest tile read whole into a buffer of its own.
constexpr std::uint64_t kTileAllowance = std::uint64_t{16} << 20;

class TTIFFReader : public TPageReader {
 public:
  TTIFFReader(TByteSource& ASource, const TInputLimits& ALimits) : fLimits(ALimits) {
    if (ASource.Seekable()) {
      fSource = &ASource;
    } else {
      // libtiff reads at random places: a pipe is gathered first, in memory
      // up to 16 MiB and in an unlinked temporary file past that (bounded by
      // MaxBufferedInput).
      fGathered = std::make_unique<TGatheredSource>(ASource, fLimits.MaxBufferedInput);
      fSource = fGathered.get();
    }
    fClient.source = fSource;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(fLimits.MaxImageBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &fClient);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &fClient);
    fTIFF = TIFFClientOpenExt(fSource->Name().c_str(), "rm", &fClient, ClientRead, ClientWrite, ClientSeek,
                              ClientClose, ClientSize, ClientMap, ClientUnmap, options);
    TIFFOpenOptionsFree(options);
    if (fTIFF == nullptr) Fail("not a readable TIFF");
  }
  ~TTIFFReader() override {
    if (fTIFF != nullptr) TIFFClose(fTIFF);
  }

  std::unique_ptr<TIEBitmap> NextPage() override {
    if (!NextDirectory()) return nullptr;
    TakeMetadata();
    return ReadPage();
  }

  bool SkipPage() override {
    if (!NextDirectory()) return false;
    // What the directory of a page passed over says costs nothing.
    fClient.lost.clear();
    return true;
  }

  std::unique_ptr<TIEBitmap> PageAt(int Index) override {
    if (Index < 0 || Index >= PageCount()) return nullptr;
    if (Index + 1 != fPage) {
      fClient.lost.clear();
      if (!TIFFSetDirectory(fTIFF, static_cast<tdir_t>(Index))) {
        fPage = Index + 1;
        Fail("cannot read the page's directory");
      }
      fPage = Index + 1;
    }
    TakeMetadata();
    return ReadPage();
  }

  int PageCount() override {
    if (fCount < 0) {
      // Counting walks the chain; the page being read stays current. A
      // chain that loops would be counted short without a word: refused.
      const std::string lost = std::exchange(fClient.lost, {});
      const tdir_t current = TIFFCurrentDirectory(fTIFF);
      const int count = static_cast<int>(TIFFNumberOfDirectories(fTIFF));
      if (!fClient.lost.empty()) FailChain(count);
      fClient.lost = lost;
      fCount = count;
      if (fPage > 0 && TIFFCurrentDirectory(fTIFF) != current) {
        TIFFSetDirectory(fTIFF, current);
        fClient.lost = lost;  // the page's own directory, read again
      }
    }
    return fCount;
  }

 private:
  // Fails the page with What and libtiff's reason: its first error, else
  // the first warning that meant lost data.
  [[noreturn]] void Fail(const std::string& what) {
    std::string text = what;
    std::string reason = !fClient.error.empty() ? fClient.error : fClient.lost;
    // libtiff names a row it has not set yet as 4294967295: the caller
    // names the row.
    for (const char* bogus : {" at scanline 4294967295", " at row 4294967295"})
      if (const std::size_t at = reason.find(bogus); at != std::string::npos)
        reason.erase(at, std::strlen(bogus));
    if (!reason.empty()) text += (text.empty() ? "" : " (") + reason + (text.empty() ? "" : ")");
    if (fPage > 0) text = "page " + std::to_string(fPage) + ": " + text;
    fSource->Fail(text);
  }

  // Fails the page at row y of a stripped picture with libtiff's reason.
  [[noreturn]] void FailRow(std::uint32_t y) {
    std::string what =
        "cannot read row " + std::to_string(y) + " in strip " + std::to_string(TIFFComputeStrip(fTIFF, y, 0));
    if (fClient.error.empty() && fClient.lost.empty()) what += ": libtiff gave no reason";
    Fail(what);
  }

  // Fails the input: its chain of pages breaks after page After.
  [[noreturn]] void FailChain(int After) {
    fPage = 0;
    Fail("damaged page chain after page " + std::to_string(After));
  }

  // Fails the page when libtiff warned of lost data since the last check.
  void CheckLost(const std::string& where) {
    if (!fClient.lost.empty()) Fail(where);
  }

  bool NextDirectory() {
    if (fPage > 0) {
      fClient.lost.clear();
      if (fPage >= 65535 || !TIFFReadDirectory(fTIFF)) {
        // A damaged chain after good pages is reported, not taken as the
        // end; so is one that loops back (a warning of libtiff's).
        if (!fClient.error.empty() || !fClient.lost.empty()) FailChain(fPage);
        return false;
      }
    }
    ++fPage;
    return true;
  }

  // Resolution, orientation, coding and the profile, XMP and IPTC blocks of
  // the current page.
  void TakeMetadata() {
    fInfo = {};
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(fTIFF, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(fTIFF, TIFFTAG_YRESOLUTION, &y) &&
        x > 0 && y > 0 && (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
      const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
      fInfo.dpiX = x * scale;
      fInfo.dpiY = y * scale;
    }
    if (TIFFGetField(fTIFF, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
      fInfo.orientation = orientation;
    std::uint32_t length = 0;
    void* data = nullptr;
    const auto bytes = [&](std::vector<std::uint8_t>& into) {
      into.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    };
    if (TIFFGetField(fTIFF, TIFFTAG_ICCPROFILE, &length, &data) && data != nullptr) bytes(fInfo.icc);
    if (TIFFGetField(fTIFF, TIFFTAG_XMLPACKET, &length, &data) && data != nullptr)
      fInfo.xmp.assign(static_cast<const char*>(data), length);
    if (TIFFGetField(fTIFF, TIFFTAG_RICHTIFFIPTC, &length, &data) && data != nullptr) {
      // Stored as LONGs by some writers: the count is then in 4-byte units.
      const TIFFField* field = TIFFFieldWithTag(fTIFF, TIFFTAG_RICHTIFFIPTC);
      if (field != nullptr && TIFFFieldDataType(field) == TIFF_LONG) length *= 4;
      bytes(fInfo.iptc);
      // Writers pad the records to whole LONGs: the data ends with the last
      // record (0x1C, record, data set, 16-bit length, data).
      std::size_t end = 0;
      while (end + 5 <= fInfo.iptc.size() && fInfo.iptc[end] == 0x1C && (fInfo.iptc[end + 3] & 0x80) == 0)
        end += 5 + static_cast<std::size_t>((fInfo.iptc[end + 3] << 8) | fInfo.iptc[end + 4]);
      if (end > 0 && end < fInfo.iptc.size() &&
          std::all_of(fInfo.iptc.begin() + static_cast<std::ptrdiff_t>(end), fInfo.iptc.end(),
                      [](std::uint8_t b) { return b == 0; }))
        fInfo.iptc.resize(end);
    }
    fInfo.exif = ExifBlock();
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_COMPRESSION, &compression);
    switch (compression) {
      case COMPRESSION_NONE:
        fInfo.compression = ioTIFF_UNCOMPRESSED;
        break;
      case COMPRESSION_CCITTRLE:
        fInfo.compression = ioTIFF_CCITT1D;
        break;
      case COMPRESSION_CCITTFAX3: {
        std::uint32_t options = 0;
        TIFFGetField(fTIFF, TIFFTAG_T4OPTIONS, &options);
        fInfo.compression = (options & GROUP3OPT_2DENCODING) != 0 ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
        break;
      }
      case COMPRESSION_CCITTFAX4:
        fInfo.compression = ioTIFF_G4FAX;
        break;
      case COMPRESSION_LZW:
        fInfo.compression = ioTIFF_LZW;
        break;
      case COMPRESSION_OJPEG:
      case COMPRESSION_JPEG:
        // Old-style JPEG pages are written in the current form.
        fInfo.compression = ioTIFF_JPEG;
        break;
      case COMPRESSION_PACKBITS:
        fInfo.compression = ioTIFF_PACKBITS;
        break;
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
        fInfo.compression = ioTIFF_ZIP;
        break;
      default:
        fInfo.otherCompression = true;
        break;
    }
  }

  // The page's EXIF as a block of its own, as JPEG and PNG hold it: an
  // IFD0 with the camera's text tags and the orientation, and a copy of the
  // page's EXIF IFD with its values (offsets rewritten; the maker note and
  // the interoperability pointer left out). Empty without an EXIF IFD.
  std::vector<std::uint8_t> ExifBlock() {
    toff_t exifOffset = 0;
    if (TIFFIsBigTIFF(fTIFF) || !TIFFGetField(fTIFF, TIFFTAG_EXIFIFD, &exifOffset) || exifOffset == 0)
      return {};
    const bool big = TIFFIsBigEndian(fTIFF) != 0;
    const auto get16 = [big](const std::uint8_t* p) {
      return static_cast<std::uint16_t>(big ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8));
    };
    const auto get32 = [big](const std::uint8_t* p) {
      return big ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                       p[3]
                 : p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                       (std::uint32_t{p[3]} << 24);
    };
    const auto put16 = [big](std::uint8_t* p, std::uint32_t v) {
      p[big ? 0 : 1] = static_cast<std::uint8_t>(v >> 8);
      p[big ? 1 : 0] = static_cast<std::uint8_t>(v);
    };
    const auto put32 = [big](std::uint8_t* p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::uint8_t head[2];
    if (fSource->ReadAt(exifOffset, head, 2) != 2) return {};
    const std::size_t n = get16(head);
    std::vector<std::uint8_t> raw(12 * n);
    if (n > 1000 || (n > 0 && fSource->ReadAt(exifOffset + 2, raw.data(), raw.size()) != raw.size()))
      return {};

    // IFD0: text tags of the page, the orientation, the EXIF pointer.
    struct TEntry {
      std::uint16_t tag, type;
      std::uint32_t count;
      std::vector<std::uint8_t> value;  // in the block's byte order
    };
    std::vector<TEntry> ifd0, exif;
    for (const std::uint32_t tag : {TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE, TIFFTAG_DATETIME,
                                    TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT}) {
      char* text = nullptr;
      if (TIFFGetField(fTIFF, tag, &text) && text != nullptr) {
        std::vector<std::uint8_t> v(text, text + std::strlen(text) + 1);
        ifd0.push_back({static_cast<std::uint16_t>(tag), 2, static_cast<std::uint32_t>(v.size()), v});
      }
    }
    std::vector<std::uint8_t> orientation(2);
    put16(orientation.data(), static_cast<std::uint32_t>(fInfo.orientation));
    ifd0.push_back({274, 3, 1, orientation});
    std::sort(ifd0.begin(), ifd0.end(), [](const TEntry& a, const TEntry& b) { return a.tag < b.tag; });
    ifd0.push_back({34665, 4, 1, std::vector<std::uint8_t>(4)});  // the offset, set below
    static constexpr std::uint32_t kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* e = &raw[12 * i];
      const std::uint16_t tag = get16(e), type = get16(e + 2);
      const std::uint32_t count = get32(e + 4);
      // An entry of no values (count 0) carries nothing to keep.
      if (type == 0 || type > 12 || count == 0 || tag == 37500 || tag == 40965) continue;
      const std::uint64_t bytes = std::uint64_t{kSize[type]} * count;
      if (bytes > (1u << 20) || (total += bytes) > (4u << 20)) continue;
      std::vector<std::uint8_t> v(static_cast<std::size_t>(bytes));
      if (bytes <= 4)
        std::memcpy(v.data(), e + 8, v.size());
      else if (fSource->ReadAt(get32(e + 8), v.data(), v.size()) != v.size())
        continue;
      exif.push_back({tag, type, count, std::move(v)});
    }
    // Header, the two IFDs, then the values that do not fit in an entry.
    const auto ifdBytes = [](const std::vector<TEntry>& ifd) { return 2 + 12 * ifd.size() + 4; };
    std::vector<std::uint8_t> block(8 + ifdBytes(ifd0) + ifdBytes(exif));
    block[0] = block[1] = big ? 'M' : 'I';
    put16(&block[2], 42);
    put32(&block[4], 8);
    put32(ifd0.back().value.data(), static_cast<std::uint32_t>(8 + ifdBytes(ifd0)));
    const auto write = [&](const std::vector<TEntry>& ifd, std::size_t at) {
      put16(&block[at], static_cast<std::uint32_t>(ifd.size()));
      for (std::size_t i = 0; i < ifd.size(); ++i) {
        std::uint8_t* e = &block[at + 2 + 12 * i];
        put16(e, ifd[i].tag);
        put16(e + 2, ifd[i].type);
        put32(e + 4, ifd[i].count);
        if (ifd[i].value.size() <= 4) {
          std::memcpy(e + 8, ifd[i].value.data(), ifd[i].value.size());
        } else {
          if (block.size() % 2 != 0) block.push_back(0);
          put32(&block[at + 2 + 12 * i + 8], static_cast<std::uint32_t>(block.size()));
          block.insert(block.end(), ifd[i].value.begin(), ifd[i].value.end());
        }
      }
    };
    write(ifd0, 8);
    write(exif, 8 + ifdBytes(ifd0));
    return block;
  }

  std::unique_ptr<TIEBitmap> ReadPage() {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                  format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, extraCount = 0;
    std::uint16_t* extra = nullptr;
    CheckLost("damaged directory");
    if (!TIFFGetField(fTIFF, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(fTIFF, TIFFTAG_IMAGELENGTH, &h))
      Fail("no image size");
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (!TIFFGetField(fTIFF, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    const bool tiled = TIFFIsTiled(fTIFF) != 0;
    const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
      // The JPEG codec hands out RGB.
      TIFFSetField(fTIFF, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      photometric = PHOTOMETRIC_RGB;
    }
    const int colourSamples = spp - extraCount;
    const bool alpha = extraCount == 1 && extra != nullptr && extra[0] != EXTRASAMPLE_UNSPECIFIED;

    // Tiles are read one at a time into the page. Tiles so large that one
    // would be a picture-sized buffer, and tiles of a width that is no
    // multiple of 16 (a row of bits would not start on a byte), go through
    // the banded RGBA rendering.
    std::uint32_t tileWidth = 0;
    if (tiled) TIFFGetField(fTIFF, TIFFTAG_TILEWIDTH, &tileWidth);
    const bool direct = !tiled || (TIFFTileSize64(fTIFF) > 0 && TIFFTileSize64(fTIFF) <= kTileAllowance &&
                                   tileWidth % 16 == 0);
    int pixelFormat = ieNull;
    if (direct && contig && format != SAMPLEFORMAT_INT) {
      if (grey && spp == 1 && format == SAMPLEFORMAT_UINT && (bits == 1 || bits == 8 || bits == 16))
        pixelFormat = bits == 1 ? ie1g : bits == 8 ? ie8g : ie16g;
      else if (grey && spp == 1 && format == SAMPLEFORMAT_UINT && bits > 8 && bits <= 32)
        pixelFormat = ie16g;  // 12-, 24-, 32-bit ... grey, scaled to 16 bits
      else if (photometric == PHOTOMETRIC_SEPARATED && spp == 4 && bits == 16 && format == SAMPLEFORMAT_UINT)
        pixelFormat = ieCMYK;  // the high byte of each ink
      else if (grey && spp == 1 && format == SAMPLEFORMAT_IEEEFP && bits == 32)
        pixelFormat = ie32f;
      else if (photometric == PHOTOMETRIC_PALETTE && spp == 1 && bits == 8)
        pixelFormat = ie24RGB;
      else if (photometric == PHOTOMETRIC_RGB && colourSamples == 3 && (extraCount == 0 || alpha) &&
               (bits == 8 || (bits == 16 && extraCount == 0)) && format == SAMPLEFORMAT_UINT)
        pixelFormat = bits == 8 ? ie24RGB : ie48RGB;
      else if (photometric == PHOTOMETRIC_SEPARATED && spp == 4 && bits == 8 && format == SAMPLEFORMAT_UINT)
        pixelFormat = ieCMYK;
    }
    if (pixelFormat == ieNull) return ReadRGBA(w, h, bits, spp, photometric, planar, tiled);

    // Uncompressed data must be as long as the header says before storage
    // is reserved.
    if (compression == COMPRESSION_NONE && !tiled) {
      const std::uint64_t need = static_cast<std::uint64_t>(TIFFScanlineSize64(fTIFF)) * h;
      const std::int64_t size = fSource->Size();
      if (size >= 0 && need > static_cast<std::uint64_t>(size))
        Fail("truncated: " + std::to_string(need) + " bytes of pixel data expected in a file of " +
             std::to_string(size));
    }
    auto bitmap = detail::MakePage(*fSource, fLimits, w, h, pixelFormat,
                                   alpha && pixelFormat == ie24RGB && photometric == PHOTOMETRIC_RGB);
    TIEBitmap* alphaBitmap = bitmap->AlphaChannelOpt();
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(fTIFF, TIFFTAG_COLORMAP, &red, &green, &blue))
      Fail("palette page without a colour map");
    // Some writers store 8-bit levels in the 16-bit colour map; read as
    // libtiff's RGBA rendering reads them (every entry below 256).
    int mapShift = 8;
    if (red != nullptr) {
      mapShift = 0;
      for (int i = 0; i < 256 && mapShift == 0; ++i)
        if (red[i] >= 256 || green[i] >= 256 || blue[i] >= 256) mapShift = 8;
    }
    // Pixels X0 to X0 + N - 1 of row y from In, N samples in the file's
    // layout (a row of a strip or of a tile).
    const auto convert = [&](const std::uint8_t* in, std::uint32_t y, std::uint32_t x0, std::uint32_t n) {
      std::uint8_t* dst = bitmap->ScanLine(static_cast<int>(y));
      switch (pixelFormat) {
        case ie1g:
        case ie8g: {
          // Tiles are a multiple of 16 pixels wide: a bit row starts on a byte.
          const std::size_t bytes = pixelFormat == ie1g ? (n + 7) / 8 : n;
          dst += pixelFormat == ie1g ? x0 / 8 : x0;
          // A set bit (or a high level) is white in our bitmaps.
          if (photometric == PHOTOMETRIC_MINISWHITE)
            for (std::size_t i = 0; i < bytes; ++i) dst[i] = static_cast<std::uint8_t>(~in[i]);
          else
            std::memcpy(dst, in, bytes);
          break;
        }
        case ie16g: {
          auto* d = reinterpret_cast<std::uint16_t*>(dst) + x0;
          if (bits == 16)
            std::memcpy(d, in, static_cast<std::size_t>(n) * 2);
          else
            WideGreyRow(in, d, n, bits);
          if (photometric == PHOTOMETRIC_MINISWHITE)
            for (std::uint32_t x = 0; x < n; ++x) d[x] = static_cast<std::uint16_t>(~d[x]);
          break;
        }
        case ie32f:
          std::memcpy(dst + std::size_t{x0} * 4, in, static_cast<std::size_t>(n) * 4);
          break;
        case ieCMYK:
          dst += std::size_t{x0} * 4;
          // TIFF inks are plain (0 = no ink); ieCMYK keeps them inverted.
          if (bits == 16) {
            const auto* wide = reinterpret_cast<const std::uint16_t*>(in);
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) * 4; ++i)
              dst[i] = static_cast<std::uint8_t>(255 - ((wide[i] + 128u - (wide[i] >> 8)) >> 8));
          } else {
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) * 4; ++i)
              dst[i] = static_cast<std::uint8_t>(255 - in[i]);
          }
          break;
        case ie48RGB:
          std::memcpy(dst + std::size_t{x0} * 6, in, static_cast<std::size_t>(n) * 6);
          break;
        default: {
          auto* d = reinterpret_cast<TRGB*>(dst) + x0;
          if (photometric == PHOTOMETRIC_PALETTE) {
            for (std::uint32_t x = 0; x < n; ++x) {
              d[x].r = static_cast<std::uint8_t>(red[in[x]] >> mapShift);
              d[x].g = static_cast<std::uint8_t>(green[in[x]] >> mapShift);
              d[x].b = static_cast<std::uint8_t>(blue[in[x]] >> mapShift);
            }
          } else {
            std::uint8_t* a =
                alphaBitmap != nullptr ? alphaBitmap->ScanLine(static_cast<int>(y)) + x0 : nullptr;
            for (std::uint32_t x = 0; x < n; ++x, in += spp) {
              d[x].r = in[0];
              d[x].g = in[1];
              d[x].b = in[2];
              if (a != nullptr) a[x] = in[3];
            }
          }
        }
      }
    };
    if (!tiled) {
      const tmsize_t lineSize = TIFFScanlineSize(fTIFF);
      if (lineSize <= 0) Fail("bad row size");
      std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
      for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(fTIFF, line.data(), y, 0) < 0) FailRow(y);
        CheckLost("damaged data in row " + std::to_string(y));
        convert(line.data(), y, 0, w);
      }
    } else {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(fTIFF, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(fTIFF, TIFFTAG_TILELENGTH, &th);
      const tmsize_t rowSize = TIFFTileRowSize(fTIFF);
      if (tw == 0 || th == 0 || rowSize <= 0) Fail("bad tile size");
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(fTIFF)));
      for (std::uint32_t ty = 0; ty < h; ty += th)
        for (std::uint32_t tx = 0; tx < w; tx += tw) {
          const std::string where =
              "the tile at column " + std::to_string(tx) + ", row " + std::to_string(ty);
          if (TIFFReadTile(fTIFF, tile.data(), tx, ty, 0, 0) < 0)
            Fail("cannot read " + where +
                 (fClient.error.empty() && fClient.lost.empty() ? ": libtiff gave no reason" : ""));
          CheckLost("damaged data in " + where);
          for (std::uint32_t r = 0; r < th && ty + r < h; ++r)
            convert(tile.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(rowSize), ty + r, tx,
                    std::min(tw, w - tx));
        }
    }
    if (alphaBitmap != nullptr) alphaBitmap->SyncFull();
    return bitmap;
  }

  // Layouts read through libtiff's RGBA rendering into ie24RGB (and alpha).
  std::unique_ptr<TIEBitmap> ReadRGBA(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t spp,
                                      std::uint16_t photometric, std::uint16_t planar, bool tiled) {
    char why[1024] = {};
    if (!TIFFRGBAImageOK(fTIFF, why)) {
      fClient.error.clear();
      Fail("unsupported layout: " + std::to_string(bits) + "-bit, " + std::to_string(spp) + " sample(s), " +
           PhotometricName(photometric) + (planar == PLANARCONFIG_SEPARATE ? ", planar" : "") +
           (tiled ? ", tiled" : "") + " (" + why + ")");
    }
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, fTIFF, 1, why)) Fail(std::string("cannot read (") + why + ")");
    // The rendering state holds buffers of libtiff's until it is ended.
    struct TRenderingScope {
      TIFFRGBAImage& rendering;
      ~TRenderingScope() { TIFFRGBAImageEnd(&rendering); }
    } renderingScope{img};
    // The stored order, whatever the page's orientation: it is applied (or
    // kept) later, the same way for every input.
    std::uint16_t stored = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(fTIFF, TIFFTAG_ORIENTATION, &stored);
    img.req_orientation = stored;
    auto bitmap = detail::MakePage(*fSource, fLimits, w, h, ie24RGB, img.alpha != 0);
    TIEBitmap* alpha = bitmap->AlphaChannelOpt();

    // The rows come in bands of whole strips or rows of tiles, so that each
    // is decoded once. A band's raster takes at most a fixed allowance or as
    // many rows as have been read already: memory follows the data, and a
    // header that promises a huge picture over a few bytes costs little.
    // Strips or tiles taller than that are read in bands that double, each
    // decoding its strip again from the start (at most twice the work).
    std::uint32_t unit = h;
    if (tiled)
      TIFFGetField(fTIFF, TIFFTAG_TILELENGTH, &unit);
    else
      TIFFGetFieldDefaulted(fTIFF, TIFFTAG_ROWSPERSTRIP, &unit);
    unit = std::clamp<std::uint32_t>(unit, 1, h);
    const std::uint64_t rowBytes = std::uint64_t{w} * 4;
    constexpr std::uint64_t kAllowance = std::uint64_t{16} << 20;
    std::vector<std::uint32_t> raster;
    for (std::uint32_t y = 0; y < h;) {
      const std::uint64_t budget = std::max<std::uint64_t>(kAllowance / rowBytes, y);
      std::uint64_t band = budget >= unit ? budget / unit * unit : std::max<std::uint64_t>(8, budget / 8 * 8);
      band = std::min<std::uint64_t>(band, h - y);
      try {
        if (raster.size() < w * band) raster.resize(w * band);
      } catch (const std::bad_alloc&) {
        FailNoMemory(*fSource, static_cast<int>(w), static_cast<int>(h), rowBytes * band);
      }
      const std::string rows = "rows " + std::to_string(y) + " to " + std::to_string(y + band - 1);
      img.row_offset = static_cast<int>(y);
      img.col_offset = 0;
      if (!TIFFRGBAImageGet(&img, raster.data(), w, static_cast<std::uint32_t>(band)) ||
          !fClient.error.empty())
        Fail("cannot read " + rows);
      CheckLost("damaged data in " + rows);
      for (std::uint32_t r = 0; r < band; ++r) {
        const int row = static_cast<int>(y + r);
        auto* d = reinterpret_cast<TRGB*>(bitmap->ScanLine(row));
        const std::uint32_t* in = raster.data() + static_cast<std::size_t>(r) * w;
        for (std::uint32_t x = 0; x < w; ++x) {
          d[x].r = static_cast<std::uint8_t>(TIFFGetR(in[x]));
          d[x].g = static_cast<std::uint8_t>(TIFFGetG(in[x]));
          d[x].b = static_cast<std::uint8_t>(TIFFGetB(in[x]));
        }
        if (alpha != nullptr) {
          std::uint8_t* a = alpha->ScanLine(row);
          for (std::uint32_t x = 0; x < w; ++x) a[x] = static_cast<std::uint8_t>(TIFFGetA(in[x]));
        }
      }
      y += static_cast<std::uint32_t>(band);
    }
    // An alpha channel that is opaque everywhere is none.
    if (alpha != nullptr && alpha->SyncFull()) bitmap->RemoveAlphaChannel();
    return bitmap;
  }

  TInputLimits fLimits;
  TByteSource* fSource = nullptr;
  std::unique_ptr<TGatheredSource> fGathered;
  TClient fClient{};
  TIFF* fTIFF = nullptr;
  int fPage = 0;
  int fCount = -1;
};

}  // namespace

std::unique_ptr<TPageReader> OpenTIFF(TByteSource& Source, const TInputLimits& Limits) {
  return std::make_unique<TTIFFReader>(Source, Limits);
}

}  // namespace ie::convert
