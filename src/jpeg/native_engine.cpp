// The built-in engine over libjpeg.
//
// libjpeg reports errors through error_exit, which must not return. Ours
// long-jumps back to the one guarded call (RunGuarded) that entered the
// codec; that function holds nothing with a destructor, and the operation
// around it turns the failure into an exception once the codec's frames are
// gone. The destination manager's callbacks catch what the stream throws and
// leave through the same error path.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "jpeg/detail/engine.h"

namespace ie {

namespace detail {

struct TIEJpegErrorMgr {
  jpeg_error_mgr pub{};
  TIEAbortFlag* aborting = nullptr;  // caller's flag, may be null
  std::jmp_buf jump{};               // target of error_exit while the codec runs
  std::exception_ptr pending;        // what a callback caught, raised again later
};

struct TIEStreamDestMgr {
  jpeg_destination_mgr pub{};
  TStream* stream = nullptr;
  TIEAbortFlag* aborting = nullptr;
  std::unique_ptr<JOCTET[]> buffer;  // null until the codec starts
  bool failed = false;               // a short write happened: drop the rest
};

// Reached from the codec's callbacks through cinfo->client_data.
struct TIENativeJPEGState {
  std::unique_ptr<TIEJpegErrorMgr> jerr;
  std::unique_ptr<jpeg_compress_struct> cinfo;
  std::unique_ptr<TIEStreamDestMgr> dest;
  bool created = false;  // jpeg_CreateCompress has run
};

}  // namespace detail

namespace {

using detail::TIEJpegErrorMgr;
using detail::TIENativeJPEGState;
using detail::TIEStreamDestMgr;

// Pseudo message code for "the output stream raised": outside libjpeg's
// table, so it never matches one of its own codes.
constexpr int kStreamExceptionCode = 10000;

TIENativeJPEGState& StateOf(j_common_ptr cinfo) {
  return *static_cast<TIENativeJPEGState*>(cinfo->client_data);
}
TIENativeJPEGState& StateOf(j_compress_ptr cinfo) {
  return *static_cast<TIENativeJPEGState*>(cinfo->client_data);
}

void RaiseFlag(TIEAbortFlag* flag) {
  if (flag != nullptr) flag->store(true, std::memory_order_relaxed);
}

// ---- error manager routines (C callbacks: nothing may throw out of them)

void ErrorExit(j_common_ptr cinfo) {
  TIEJpegErrorMgr& err = *StateOf(cinfo).jerr;
  RaiseFlag(err.aborting);
  // Too few scanlines at finish: let the codec finish what it has.
  if (err.pub.msg_code == JERR_TOO_LITTLE_DATA) return;
  std::longjmp(err.jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level == -1) cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = '\0'; }

void ResetErrorMgr(j_common_ptr cinfo) {
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

// Leaves the codec through error_exit after a callback caught an exception.
void FailWithPending(j_compress_ptr cinfo) {
  cinfo->err->msg_code = kStreamExceptionCode;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
}

// ---- destination manager routines

// Writes Count bytes unless an earlier write fell short; a short write
// raises Aborting and drops everything after it, so the stream never holds
// a gap. Returns false when the stream raised (exception kept in err).
bool WriteOut(j_compress_ptr cinfo, TIEStreamDestMgr* dest, std::size_t count) {
  if (dest->failed || count == 0) return true;
  bool ok = true;
  try {
    const auto n = dest->stream->Write(dest->buffer.get(), static_cast<std::int64_t>(count));
    if (n != static_cast<std::int64_t>(count)) {
      dest->failed = true;
      if (dest->aborting != nullptr)
        FailShortWrite(*dest->aborting, *dest->stream, "EncodeJPEG", n, static_cast<std::int64_t>(count));
    }
  } catch (...) {
    StateOf(cinfo).jerr->pending = std::current_exception();
    dest->failed = true;
    ok = false;
  }
  return ok;
}

void InitDestination(j_compress_ptr cinfo) {
  TIEStreamDestMgr* dest = StateOf(cinfo).dest.get();
  if (!dest->buffer) {
    dest->buffer.reset(new (std::nothrow) JOCTET[IEJpegOutputBufferSize]);
    if (!dest->buffer) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  }
  dest->pub.next_output_byte = dest->buffer.get();
  dest->pub.free_in_buffer = IEJpegOutputBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  TIEStreamDestMgr* dest = StateOf(cinfo).dest.get();
  const bool ok = WriteOut(cinfo, dest, IEJpegOutputBufferSize);
  dest->pub.next_output_byte = dest->buffer.get();
  dest->pub.free_in_buffer = IEJpegOutputBufferSize;
  if (!ok) FailWithPending(cinfo);
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  TIEStreamDestMgr* dest = StateOf(cinfo).dest.get();
  const std::size_t used = IEJpegOutputBufferSize - dest->pub.free_in_buffer;
  if (!WriteOut(cinfo, dest, used)) FailWithPending(cinfo);
}

// ---- the guarded call

// The only setjmp of the engine. Fn must hold nothing with a destructor
// that a long jump would skip (the lambdas below capture references only).
template <typename Fn>
[[nodiscard]] bool RunGuarded(TIEJpegErrorMgr& err, Fn&& fn) {
  if (setjmp(err.jump) != 0) return false;
  fn();
  return true;
}

[[noreturn]] void ThrowCodecError(TIEJpegErrorMgr& err) {
  if (err.pending) {
    std::exception_ptr e = err.pending;
    err.pending = nullptr;
    std::rethrow_exception(e);
  }
  const int n = err.pub.msg_code + 1;
  char text[64];
  if (err.pub.msg_code == JERR_SOF_UNSUPPORTED)
    std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", n);
  else
    std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", n);
  throw EIEJpegException(text);
}

}  // namespace

TIENativeJPEG::TIENativeJPEG() : fState(std::make_unique<detail::TIENativeJPEGState>()) {}

TIENativeJPEG::~TIENativeJPEG() {
  // The driver frees everything in order; this only covers a caller that
  // gave up half way.
  Comp_DestroyCompress();
  Comp_CleanupWriteStream();
  FreeErrorManager();
  Comp_FreeCompStruct();
}

void TIENativeJPEG::CreateErrorManager(TIEAbortFlag* Aborting) {
  auto err = std::make_unique<TIEJpegErrorMgr>();
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ErrorExit;
  err->pub.emit_message = EmitMessage;
  err->pub.output_message = OutputMessage;
  err->pub.format_message = FormatMessage;
  err->pub.reset_error_mgr = ResetErrorMgr;
  err->aborting = Aborting;
  fState->jerr = std::move(err);
}

void TIENativeJPEG::FreeErrorManager() {
  if (fState->cinfo && fState->jerr && fState->cinfo->err == &fState->jerr->pub) fState->cinfo->err = nullptr;
  fState->jerr.reset();
}

int TIENativeJPEG::GetNumWarnings() const {
  return fState->jerr ? static_cast<int>(fState->jerr->pub.num_warnings) : 0;
}

void TIENativeJPEG::Comp_AllocCompStruct() {
  Comp_FreeCompStruct();
  fState->cinfo = std::make_unique<jpeg_compress_struct>();
  fState->cinfo->client_data = fState.get();
}

void TIENativeJPEG::Comp_FreeCompStruct() {
  Comp_DestroyCompress();
  fState->cinfo.reset();
}

void TIENativeJPEG::Comp_SetErrorManager() { fState->cinfo->err = &fState->jerr->pub; }

void TIENativeJPEG::Comp_CreateCompress() {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  // jpeg_CreateCompress clears the struct but keeps err and client_data.
  if (!RunGuarded(*fState->jerr, [&] { jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo)); }))
    ThrowCodecError(*fState->jerr);
  fState->created = true;
}

void TIENativeJPEG::Comp_DestroyCompress() {
  if (!fState->created) return;
  jpeg_destroy_compress(fState->cinfo.get());  // cannot fail
  fState->created = false;
}

void TIENativeJPEG::Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) {
  auto dest = std::make_unique<TIEStreamDestMgr>();
  dest->pub.init_destination = InitDestination;
  dest->pub.empty_output_buffer = EmptyOutputBuffer;
  dest->pub.term_destination = TermDestination;
  dest->stream = &Stream;
  dest->aborting = Aborting;
  fState->cinfo->dest = &dest->pub;
  fState->dest = std::move(dest);
}

void TIENativeJPEG::Comp_CleanupWriteStream() {
  if (!fState->dest) return;
  if (fState->cinfo && fState->cinfo->dest == &fState->dest->pub) fState->cinfo->dest = nullptr;
  fState->dest.reset();
}

void TIENativeJPEG::Comp_SetImageWidth(unsigned ImageWidth) { fState->cinfo->image_width = ImageWidth; }
void TIENativeJPEG::Comp_SetImageHeight(unsigned ImageHeight) { fState->cinfo->image_height = ImageHeight; }
void TIENativeJPEG::Comp_SetInputComponents(int InputComponents) {
  fState->cinfo->input_components = InputComponents;
}

void TIENativeJPEG::Comp_SetInColorSpace(IEJ_COLOR_SPACE ColorSpace) {
  // libjpeg-turbo reads B, G, R pixels itself in its extended input space;
  // the driver feeds the bitmap's own B, G, R rows for YCbCr and grey output.
  fState->cinfo->in_color_space =
      ColorSpace == IEJCS_RGB ? JCS_EXT_BGR : static_cast<J_COLOR_SPACE>(ColorSpace);
}

void TIENativeJPEG::Comp_SetColorSpace(IEJ_COLOR_SPACE ColorSpace) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  const auto cs = static_cast<J_COLOR_SPACE>(ColorSpace);
  if (!RunGuarded(*fState->jerr, [&] { jpeg_set_colorspace(cinfo, cs); })) ThrowCodecError(*fState->jerr);
}

void TIENativeJPEG::Comp_SetDefaults() {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  if (!RunGuarded(*fState->jerr, [&] { jpeg_set_defaults(cinfo); })) ThrowCodecError(*fState->jerr);
}

void TIENativeJPEG::Comp_SetDensityUnit(std::uint8_t DensityUnit) {
  fState->cinfo->density_unit = DensityUnit;
}
void TIENativeJPEG::Comp_SetXDensity(std::uint16_t XDensity) { fState->cinfo->X_density = XDensity; }
void TIENativeJPEG::Comp_SetYDensity(std::uint16_t YDensity) { fState->cinfo->Y_density = YDensity; }
void TIENativeJPEG::Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) {
  fState->cinfo->dct_method = static_cast<J_DCT_METHOD>(DCTMethod);
}
void TIENativeJPEG::Comp_SetOptimizeCoding(bool OptimizeCoding) {
  fState->cinfo->optimize_coding = OptimizeCoding ? TRUE : FALSE;
}
void TIENativeJPEG::Comp_SetSmoothingFactor(int SmoothingFactor) {
  fState->cinfo->smoothing_factor = SmoothingFactor;
}

void TIENativeJPEG::Comp_SetQuality(int Quality, bool Baseline) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  const boolean baseline = Baseline ? TRUE : FALSE;
  if (!RunGuarded(*fState->jerr, [&] { jpeg_set_quality(cinfo, Quality, baseline); }))
    ThrowCodecError(*fState->jerr);
}

void TIENativeJPEG::Comp_SetSampleFactor(int ComponentIndex, int H, int V) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  if (ComponentIndex < 0 || ComponentIndex >= cinfo->num_components || cinfo->comp_info == nullptr)
    throw EIEJpegException("JPEG component index out of range");
  cinfo->comp_info[ComponentIndex].h_samp_factor = H;
  cinfo->comp_info[ComponentIndex].v_samp_factor = V;
}

void TIENativeJPEG::Comp_SetWriteJFIFHeader(bool WriteJFIFHeader) {
  fState->cinfo->write_JFIF_header = WriteJFIFHeader ? TRUE : FALSE;
}

void TIENativeJPEG::Comp_SimpleProgression() {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  if (!RunGuarded(*fState->jerr, [&] { jpeg_simple_progression(cinfo); })) ThrowCodecError(*fState->jerr);
}

void TIENativeJPEG::Comp_StartCompress(bool WriteAllTables) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  const boolean all = WriteAllTables ? TRUE : FALSE;
  if (!RunGuarded(*fState->jerr, [&] { jpeg_start_compress(cinfo, all); })) ThrowCodecError(*fState->jerr);
}

void TIENativeJPEG::Comp_WriteMarker(int MarkerID, const std::uint8_t* MarkerPtr,
                                     std::uint16_t MarkerLength) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  if (!RunGuarded(*fState->jerr, [&] { jpeg_write_marker(cinfo, MarkerID, MarkerPtr, MarkerLength); }))
    ThrowCodecError(*fState->jerr);
}

unsigned TIENativeJPEG::Comp_GetNextScanlineIndex() { return fState->cinfo->next_scanline; }

unsigned TIENativeJPEG::Comp_WriteScanlines(std::uint8_t* const* Scanlines, unsigned MaxLines) {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  // libjpeg only reads the rows; its prototype predates const.
  auto rows = const_cast<JSAMPARRAY>(Scanlines);
  JDIMENSION written = 0;
  if (!RunGuarded(*fState->jerr, [&] { written = jpeg_write_scanlines(cinfo, rows, MaxLines); }))
    ThrowCodecError(*fState->jerr);
  return written;
}

void TIENativeJPEG::Comp_FinishCompress() {
  jpeg_compress_struct* cinfo = fState->cinfo.get();
  if (!RunGuarded(*fState->jerr, [&] { jpeg_finish_compress(cinfo); })) ThrowCodecError(*fState->jerr);
}

}  // namespace ie
