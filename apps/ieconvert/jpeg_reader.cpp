// JPEG pictures through libjpeg-turbo's decoder, decoded straight into the
// bitmap's rows (BGR order for colour, as ie24RGB keeps it).
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <imaging/image/bitmap.h>
#include "input_readers.h"
#include "metadata.h"

namespace ie::convert {

namespace {

struct TErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

constexpr std::size_t kInputChunk = 65536;

struct TSourceManager {
  jpeg_source_mgr pub;
  TByteSource* source;
  JOCTET* buffer;
  bool readFailed;
  char failure[200];
};

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TSourceManager*>(cinfo->src);
  std::size_t n = 0;
  try {
    n = src->source->Read(src->buffer, kInputChunk);
  } catch (const std::exception& e) {
    std::snprintf(src->failure, sizeof src->failure, "%s", e.what());
    src->readFailed = true;
  }
  if (n == 0) {
    // The data ends early: give the decoder an end marker, and remember
    // that the picture is incomplete.
    static const JOCTET kEOI[2] = {0xFF, JPEG_EOI};
    src->pub.next_input_byte = kEOI;
    src->pub.bytes_in_buffer = 2;
    if (!src->readFailed) std::snprintf(src->failure, sizeof src->failure, "truncated JPEG data");
    src->readFailed = true;
    return TRUE;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TSourceManager*>(cinfo->src);
  while (count > 0) {
    if (src->pub.bytes_in_buffer == 0) FillInput(cinfo);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), src->pub.bytes_in_buffer);
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    count -= static_cast<long>(n);
    if (src->readFailed) return;
  }
}

void TermSource(j_decompress_ptr) {}

class TJPEGReader : public TPageReader {
 public:
  TJPEGReader(TByteSource& ASource, const TInputLimits& ALimits) : fSource(ASource), fLimits(ALimits) {}

  std::unique_ptr<TIEBitmap> NextPage() override {
    if (fDone) return nullptr;
    fDone = true;
    std::unique_ptr<TIEBitmap> bitmap;
    std::vector<JOCTET> buffer(kInputChunk);
    jpeg_decompress_struct cinfo{};
    TErrorManager err;
    TSourceManager src{};
    src.source = &fSource;
    src.buffer = buffer.data();
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    jpeg_create_decompress(&cinfo);
    src.pub.init_source = InitSource;
    src.pub.fill_input_buffer = FillInput;
    src.pub.skip_input_data = SkipInput;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = TermSource;
    cinfo.src = &src.pub;
    const int result = Decode(cinfo, err, bitmap);
    jpeg_destroy_decompress(&cinfo);
    if (result == kNoMemory) FailNoMemory(fSource, fWidth, fHeight, fBytes);
    if (result == kFailed) fSource.Fail(fFailure);
    if (src.readFailed) fSource.Fail(src.failure);
    if (result == kCodecError) fSource.Fail(std::string("damaged JPEG (") + err.message + ")");
    return bitmap;
  }

 private:
  static constexpr int kOK = 0, kCodecError = 1, kNoMemory = 2, kFailed = 3;

  // Runs under the decoder's long jump: no object with a destructor is made
  // here after setjmp.
  int Decode(jpeg_decompress_struct& cinfo, TErrorManager& err, std::unique_ptr<TIEBitmap>& bitmap) {
    if (setjmp(err.jump)) return kCodecError;
    cinfo.mem->max_memory_to_use = 512L << 20;
    for (int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13}) jpeg_save_markers(&cinfo, m, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    TakeMetadata(cinfo);
    fWidth = static_cast<int>(cinfo.image_width);
    fHeight = static_cast<int>(cinfo.image_height);
    int format = ie24RGB;
    bool invert = false;
    switch (cinfo.jpeg_color_space) {
      case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        format = ie8g;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        cinfo.out_color_space = JCS_CMYK;
        format = ieCMYK;
        // Files with Adobe's marker keep inverted inks (255 = no ink), as
        // ieCMYK does; others store plain inks.
        invert = !cinfo.saw_Adobe_marker;
        break;
      default:
        cinfo.out_color_space = JCS_EXT_BGR;
        break;
    }
    if (!MakeBitmap(format, bitmap)) return kFailed;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = bitmap->ScanLine(static_cast<int>(cinfo.output_scanline));
      jpeg_read_scanlines(&cinfo, &row, 1);
      if (invert) {
        const std::size_t n = static_cast<std::size_t>(fWidth) * 4;
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<JSAMPLE>(255 - row[i]);
      }
    }
    jpeg_finish_decompress(&cinfo);
    return kOK;
  }

  // The density, profile, EXIF, XMP and IPTC of the stream's header.
  void TakeMetadata(jpeg_decompress_struct& cinfo) {
    fInfo = {};
    if (cinfo.saw_JFIF_marker && (cinfo.density_unit == 1 || cinfo.density_unit == 2) &&
        cinfo.X_density > 0 && cinfo.Y_density > 0) {
      const double scale = cinfo.density_unit == 2 ? 2.54 : 1.0;
      fInfo.dpiX = cinfo.X_density * scale;
      fInfo.dpiY = cinfo.Y_density * scale;
    }
    static constexpr char kExif[] = "Exif\0";  // and a second NUL
    static constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    static constexpr char kPhotoshop[] = "Photoshop 3.0";
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
      const std::span<const std::uint8_t> data(m->data, m->data_length);
      const auto starts = [&](const char* text, std::size_t n) {
        return data.size() >= n && std::memcmp(data.data(), text, n) == 0;
      };
      if (m->marker == JPEG_APP0 + 1 && starts(kExif, 6) && fInfo.exif.empty())
        fInfo.exif.assign(data.begin() + 6, data.end());
      else if (m->marker == JPEG_APP0 + 1 && starts(kXmp, sizeof kXmp) && fInfo.xmp.empty())
        fInfo.xmp.assign(data.begin() + sizeof kXmp, data.end());
      else if (m->marker == JPEG_APP0 + 13 && starts(kPhotoshop, sizeof kPhotoshop) && fInfo.iptc.empty())
        fInfo.iptc = IptcFromPhotoshop(data.subspan(sizeof kPhotoshop));
    }
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccLength) && icc != nullptr)
      fInfo.icc.assign(icc, icc + iccLength);
    std::free(icc);
    if (!fInfo.exif.empty()) {
      fInfo.orientation = ExifOrientation(fInfo.exif);
      if (fInfo.dpiX == 0) ExifResolution(fInfo.exif, fInfo.dpiX, fInfo.dpiY);
    } else if (!fInfo.xmp.empty()) {
      fInfo.orientation = XmpOrientation(fInfo.xmp);
    }
  }

  bool MakeBitmap(int format, std::unique_ptr<TIEBitmap>& bitmap) {
    try {
      bitmap = detail::MakePage(fSource, fLimits, fWidth, fHeight, format);
      return true;
    } catch (const EImageInputError& e) {
      fFailure = e.what();
      fFailure = fFailure.substr(std::min(fFailure.size(), fSource.Name().size() + 2));
      return false;
    }
  }

  TByteSource& fSource;
  TInputLimits fLimits;
  bool fDone = false;
  int fWidth = 0, fHeight = 0;
  std::uint64_t fBytes = 0;
  std::string fFailure;
};

}  // namespace

std::unique_ptr<TPageReader> OpenJPEG(TByteSource& Source, const TInputLimits& Limits) {
  return std::make_unique<TJPEGReader>(Source, Limits);
}

}  // namespace ie::convert
