// JPEG pictures through libjpeg-turbo's decoder, decoded straight into the
// bitmap's rows (BGR order for colour, as ie24RGB keeps it).
//
// libjpeg decodes damaged data as best it can and reports it only as a
// warning; here every warning about the data fails the page (see
// kBenignWarnings for the few that do not). Its memory and time are bounded
// by the data: a header that declares a large picture must be followed by at
// least the data such a picture takes, a decoder that needs a coefficient
// buffer for the whole picture is refused past the picture limit, and the
// number of scans and the blocks they decode are capped.
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>
// After jpeglib.h: the error codes, and the marker reader's count of bytes
// skipped while looking for a marker.
#include <jerror.h>
#include <jpegint.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include "input_readers.h"
#include "metadata.h"

namespace ie::convert {

namespace {

// libjpeg warnings (emit_message at level -1) that leave the pixels as the
// file means them; every other warning fails the page, an unknown code too.
//   JWRN_JFIF_MAJOR   a JFIF revision this libjpeg does not know: the APP0
//                     marker is informational (density, thumbnail) and the
//                     picture is read as any other.
//   JWRN_ADOBE_XFORM  an Adobe marker with a colour transform code other
//                     than 0 or 1: libjpeg takes the components as YCbCr
//                     (YCCK for four), as other decoders do; no data is lost.
// Trace messages (levels 0 and up, the JTRC_* codes) are never shown.
// Reported as damage, with libjpeg's words: JWRN_EXTRANEOUS_DATA,
// JWRN_HIT_MARKER, JWRN_HUFF_BAD_CODE, JWRN_ARITH_BAD_CODE, JWRN_MUST_RESYNC,
// JWRN_NOT_SEQUENTIAL, JWRN_BOGUS_PROGRESSION, JWRN_JPEG_EOF, JWRN_BOGUS_ICC
// (the page would lose its colour profile) and JWRN_TOO_MUCH_DATA.
constexpr int kBenignWarnings[] = {JWRN_JFIF_MAJOR, JWRN_ADOBE_XFORM};

constexpr std::size_t kInputChunk = 65536;
// A header (the markers before the first scan) longer than this is refused:
// the largest legitimate ones, an ICC profile split over APP2 markers and
// Photoshop's resources, stay far below it. The APPn markers kept for the
// metadata are held in memory, so this also bounds their storage.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{64} << 20;
// Bytes skipped while looking for a marker. Any such byte is damage (libjpeg
// warns once the marker is found); the bound only stops an endless run of
// them, as from a pipe, so that the failure shows.
constexpr unsigned kMaxSkippedBytes = 1u << 20;
// A picture whose decoding storage (the page, plus the coefficients of the
// whole picture for a progressive or multi-scan file) is at most this much
// is decoded without checking first that its data is there.
constexpr std::uint64_t kSmallPicture = std::uint64_t{32} << 20;
// Blocks decoded by all scans together (a progressive file codes each block
// in several scans) without counting them against the data. Past it, each
// further block must be paid for by input: kBlocksPerByte per byte read.
// Real files decode well under 100 blocks per byte; a scan repeated over and
// over decodes millions of blocks for a few bytes each time.
constexpr std::uint64_t kFreeBlocks = std::uint64_t{16} << 20;
constexpr std::uint64_t kBlocksPerByte = 256;
// A scan cannot hold more than about 216 bytes per block (DC and 63 AC
// values of the largest size), twice that with every byte 0xFF stuffed.
constexpr std::uint64_t kMaxScanBytesPerBlock = 512;

bool Benign(int code) {
  return std::find(std::begin(kBenignWarnings), std::end(kBenignWarnings), code) != std::end(kBenignWarnings);
}

// What the decoder's callbacks share. It lives in the reader's frame, outside
// the function that calls setjmp; the callbacks leave through longjmp only
// when none of their own objects with destructors is alive.
struct TContext {
  jpeg_error_mgr err = {};
  jpeg_source_mgr src = {};
  jpeg_progress_mgr progress = {};
  std::jmp_buf jump = {};
  TByteSource* source = nullptr;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(kInputChunk);
  // Why decoding stopped, without the file's name.
  std::string message;
  std::exception_ptr readError;
  bool noMemory = false;

  TInputLimits limits;
  bool headerDone = false;
  bool multiScan = false;         // a coefficient buffer for the whole picture
  bool inOutput = false;          // rows are being produced (single-scan files)
  std::uint64_t totalBlocks = 0;  // of every component, unpadded
  // Scan bookkeeping.
  int seenScans = 0;
  std::uint64_t blocksDecoded = 0;  // by the scans seen so far
  std::uint64_t scanStart = 0;      // input used when the last scan began

  std::uint64_t Used() const { return source->Consumed() - src.bytes_in_buffer; }
};

TContext& ContextOf(j_common_ptr cinfo) { return *static_cast<TContext*>(cinfo->client_data); }

// Where decoding stood, for messages.
std::string Position(j_decompress_ptr cinfo) {
  const TContext& c = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (c.inOutput && cinfo->output_scanline >= cinfo->output_height) return " (after the last row)";
  if (c.inOutput)
    return " (at row " + std::to_string(cinfo->output_scanline) + " of " +
           std::to_string(cinfo->output_height) + ")";
  if (c.headerDone && cinfo->input_scan_number > 0)
    return " (in scan " + std::to_string(cinfo->input_scan_number) + ")";
  return "";
}

// Ends decoding; the context's message says why (the reader adds the
// file's name). Callers set the message in a statement of its own, so that
// no temporary is alive across the jump.
[[noreturn]] void Stop(j_common_ptr cinfo) { std::longjmp(ContextOf(cinfo).jump, 1); }

void OnError(j_common_ptr cinfo) {
  TContext& c = ContextOf(cinfo);
  if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) {
    c.noMemory = true;
    Stop(cinfo);
  }
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  c.message = std::string("damaged JPEG (") + text + ")";
  Stop(cinfo);
}

void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0 || Benign(cinfo->err->msg_code)) return;
  TContext& c = ContextOf(cinfo);
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  c.message = text + Position(reinterpret_cast<j_decompress_ptr>(cinfo));
  Stop(cinfo);
}

std::string MiB(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// Blocks the scan just begun decodes (an interleaved scan covers whole MCUs).
std::uint64_t BlocksInScan(j_decompress_ptr cinfo) {
  if (cinfo->comps_in_scan == 1) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[0];
    return std::uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
  }
  const auto mcuWidth = static_cast<std::uint64_t>(cinfo->max_h_samp_factor) * DCTSIZE;
  const auto mcuHeight = static_cast<std::uint64_t>(cinfo->max_v_samp_factor) * DCTSIZE;
  std::uint64_t perMCU = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i)
    perMCU += static_cast<std::uint64_t>(cinfo->cur_comp_info[i]->h_samp_factor) *
              cinfo->cur_comp_info[i]->v_samp_factor;
  return (cinfo->image_width + mcuWidth - 1) / mcuWidth *
         ((cinfo->image_height + mcuHeight - 1) / mcuHeight) * perMCU;
}

// The scan cap, and the blocks decoded against the input: checked as each
// scan begins, so a repeated scan stops after at most one more pass.
void CheckScans(j_decompress_ptr cinfo) {
  TContext& c = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (!c.headerDone || cinfo->input_scan_number == c.seenScans) return;
  const auto common = reinterpret_cast<j_common_ptr>(cinfo);
  if (cinfo->input_scan_number > c.limits.MaxScans) {
    c.message = "more than " + std::to_string(c.limits.MaxScans) + " scans (--max-scans N allows more)";
    Stop(common);
  }
  const std::uint64_t used = c.Used();
  if (c.blocksDecoded > kFreeBlocks + kBlocksPerByte * used) {
    c.message = "its first " + std::to_string(c.seenScans) + " scans decode " +
                std::to_string(c.blocksDecoded / 1000000) + " million blocks from " +
                std::to_string(used >> 10) +
                " KiB of data, far more than such data holds (scans repeated to make work)";
    Stop(common);
  }
  c.blocksDecoded += BlocksInScan(cinfo);
  c.seenScans = cinfo->input_scan_number;
  c.scanStart = used;
}

void OnProgress(j_common_ptr cinfo) { CheckScans(reinterpret_cast<j_decompress_ptr>(cinfo)); }

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
  const auto common = reinterpret_cast<j_common_ptr>(cinfo);
  TContext& c = ContextOf(common);
  const std::uint64_t used = c.Used();
  if (!c.headerDone && used > kMaxHeaderBytes) {
    c.message = "no picture in the first " + MiB(kMaxHeaderBytes) + " (damaged JPEG header)";
    Stop(common);
  }
  if (cinfo->marker->discarded_bytes > kMaxSkippedBytes) {
    c.message = "Corrupt JPEG data: over " + MiB(kMaxSkippedBytes) +
                " of bytes that are no JPEG marker where a marker should be" + Position(cinfo);
    Stop(common);
  }
  CheckScans(cinfo);
  if (c.headerDone &&
      used - c.scanStart > (std::uint64_t{64} << 20) + kMaxScanBytesPerBlock * c.totalBlocks) {
    c.message = "Corrupt JPEG data: scan " + std::to_string(cinfo->input_scan_number) +
                " runs on past what a picture of its size can hold";
    Stop(common);
  }
  if (c.buffer.size() > kInputChunk) {
    // Drop a read-ahead buffer once used up.
    c.buffer.resize(kInputChunk);
    c.buffer.shrink_to_fit();
  }
  std::size_t n = 0;
  bool failed = false;
  try {
    n = c.source->Read(c.buffer.data(), kInputChunk);
  } catch (...) {
    c.readError = std::current_exception();
    failed = true;
  }
  if (failed) Stop(common);
  if (n == 0) {
    // The data ends before the end marker: stop here, rather than give the
    // decoder an end marker to fill the remaining rows (or scans) with
    // nothing. libjpeg's own source would warn JWRN_JPEG_EOF.
    c.message = "Premature end of JPEG file" + Position(cinfo);
    Stop(common);
  }
  c.src.next_input_byte = c.buffer.data();
  c.src.bytes_in_buffer = n;
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  TContext& c = ContextOf(reinterpret_cast<j_common_ptr>(cinfo));
  while (count > 0) {
    if (c.src.bytes_in_buffer == 0) FillInput(cinfo);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), c.src.bytes_in_buffer);
    c.src.next_input_byte += n;
    c.src.bytes_in_buffer -= n;
    count -= static_cast<long>(n);
  }
}

void TermSource(j_decompress_ptr) {}

// True when at least Count bytes follow what the decoder has used. A file
// tells from its size; a pipe's bytes are read ahead into the input buffer
// (no more than arrive, and at most Count). A read error is kept for the
// reader to throw.
bool DataAhead(TContext& c, std::uint64_t count) {
  if (c.src.bytes_in_buffer >= count) return true;
  if (c.source->Seekable())
    return c.src.bytes_in_buffer + static_cast<std::uint64_t>(c.source->Remaining()) >= count;
  try {
    std::vector<JOCTET> ahead(c.src.next_input_byte, c.src.next_input_byte + c.src.bytes_in_buffer);
    while (ahead.size() < count) {
      const std::size_t have = ahead.size();
      ahead.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, std::max(2 * have, kInputChunk))));
      const std::size_t n = c.source->Read(ahead.data() + have, ahead.size() - have);
      ahead.resize(have + n);
      if (n == 0) break;
    }
    const std::size_t valid = ahead.size();
    c.buffer = std::move(ahead);
    if (c.buffer.size() < kInputChunk) c.buffer.resize(kInputChunk);
    c.src.next_input_byte = c.buffer.data();
    c.src.bytes_in_buffer = valid;
  } catch (...) {
    c.readError = std::current_exception();
    return false;
  }
  return c.src.bytes_in_buffer >= count;
}

class TJPEGReader : public TPageReader {
 public:
  TJPEGReader(TByteSource& ASource, const TInputLimits& ALimits) : fSource(ASource), fLimits(ALimits) {}

  std::unique_ptr<TIEBitmap> NextPage() override {
    if (fDone) return nullptr;
    fDone = true;
    std::unique_ptr<TIEBitmap> bitmap;
    jpeg_decompress_struct cinfo{};
    TContext c;
    c.source = &fSource;
    c.limits = fLimits;
    cinfo.err = jpeg_std_error(&c.err);
    c.err.error_exit = OnError;
    c.err.emit_message = OnMessage;
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = &c;
    c.src.init_source = InitSource;
    c.src.fill_input_buffer = FillInput;
    c.src.skip_input_data = SkipInput;
    c.src.resync_to_restart = jpeg_resync_to_restart;
    c.src.term_source = TermSource;
    cinfo.src = &c.src;
    c.progress.progress_monitor = OnProgress;
    cinfo.progress = &c.progress;
    const bool ok = Decode(cinfo, c, bitmap);
    jpeg_destroy_decompress(&cinfo);
    if (ok) return bitmap;
    bitmap.reset();
    if (c.readError) std::rethrow_exception(c.readError);
    if (c.noMemory) FailNoMemory(fSource, fWidth, fHeight, fBytes);
    fSource.Fail(c.message);
  }

 private:
  // Runs under the decoder's long jump: no object with a destructor is made
  // here after setjmp. False when decoding stopped (C says why).
  bool Decode(jpeg_decompress_struct& cinfo, TContext& c, std::unique_ptr<TIEBitmap>& bitmap) {
    if (setjmp(c.jump)) return false;
    // The coefficient buffer of a multi-scan picture is bounded before
    // start (CheckCoefficients); this stops libjpeg's other storage.
    cinfo.mem->max_memory_to_use = static_cast<long>(fLimits.MaxImageBytes + (std::uint64_t{256} << 20));
    for (int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13}) jpeg_save_markers(&cinfo, m, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    // Metadata comes from the header; markers between later scans are
    // skipped rather than kept.
    for (int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13}) jpeg_save_markers(&cinfo, m, 0);
    c.headerDone = true;
    c.multiScan = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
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
    if (!CheckStorage(cinfo, c, format)) return false;
    if (!MakeBitmap(format, bitmap, c)) return false;
    jpeg_start_decompress(&cinfo);
    c.inOutput = !c.multiScan;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = bitmap->ScanLine(static_cast<int>(cinfo.output_scanline));
      jpeg_read_scanlines(&cinfo, &row, 1);
      if (invert) {
        const std::size_t n = static_cast<std::size_t>(fWidth) * 4;
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<JSAMPLE>(255 - row[i]);
      }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
  }

  // Bounds what decoding will take before any of it is reserved: the
  // coefficient buffer of a multi-scan picture (2 bytes a sample for the
  // whole picture, which libjpeg allocates at start and a first scan
  // touches throughout) against the picture limit; and, for a picture whose
  // storage is more than small, the data that must follow the header. Each
  // block takes at least one bit in Huffman coding (its first DC value), so
  // fewer bytes than blocks / 8 cannot make the picture: the file is
  // truncated, or a bomb that would have the decoder make up the rest.
  // Arithmetic coding can code a flat picture in less; such files are held
  // to the same floor, or a few bytes could still claim gigabytes.
  bool CheckStorage(jpeg_decompress_struct& cinfo, TContext& c, int format) {
    std::uint64_t coefficients = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
      const jpeg_component_info& comp = cinfo.comp_info[i];
      c.totalBlocks += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
      const auto roundUp = [](std::uint64_t n, int m) { return (n + m - 1) / m * m; };
      coefficients += roundUp(comp.width_in_blocks, comp.h_samp_factor) *
                      roundUp(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
    }
    if (!c.multiScan) coefficients = 0;
    const std::uint64_t rowBytes =
        (std::uint64_t{cinfo.image_width} * IEBitsPerPixel(static_cast<TIEPixelFormat>(format)) + 31) / 32 *
        4;
    const std::uint64_t pageBytes = rowBytes * cinfo.image_height;
    fBytes = pageBytes + coefficients;
    // A page over the limits is refused by MakePage, with its own words.
    if (cinfo.image_width > fLimits.MaxDimension || cinfo.image_height > fLimits.MaxDimension ||
        pageBytes > fLimits.MaxImageBytes)
      return true;
    const std::string size = std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height);
    if (coefficients > fLimits.MaxImageBytes) {
      c.message = std::string(cinfo.progressive_mode ? "a progressive" : "a multi-scan") + " JPEG of " +
                  size + " needs " + MiB(coefficients) + " of memory to decode, more than the " +
                  MiB(fLimits.MaxImageBytes) + " allowed";
      return false;
    }
    if (pageBytes + coefficients <= kSmallPicture) return true;
    const std::uint64_t least = c.totalBlocks / 8;
    if (DataAhead(c, least)) return true;
    if (c.readError) return false;
    const std::uint64_t have = c.src.bytes_in_buffer + std::max<std::int64_t>(0, fSource.Remaining());
    c.message = "Premature end of JPEG file: a picture of " + size + " takes at least " +
                std::to_string(least >> 10) + " KiB of data; only " + std::to_string(have) +
                " bytes follow its header";
    return false;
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

  bool MakeBitmap(int format, std::unique_ptr<TIEBitmap>& bitmap, TContext& c) {
    try {
      bitmap = detail::MakePage(fSource, fLimits, fWidth, fHeight, format);
      return true;
    } catch (const EImageInputError& e) {
      c.message = e.what();
      c.message = c.message.substr(std::min(c.message.size(), fSource.Name().size() + 2));
      return false;
    }
  }

  TByteSource& fSource;
  TInputLimits fLimits;
  bool fDone = false;
  int fWidth = 0, fHeight = 0;
  std::uint64_t fBytes = 0;
};

}  // namespace

std::unique_ptr<TPageReader> OpenJPEG(TByteSource& Source, const TInputLimits& Limits) {
  return std::make_unique<TJPEGReader>(Source, Limits);
}

}  // namespace ie::convert
