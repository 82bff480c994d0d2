#include "tiff/detail/jpeg_strip.h"

#include <array>
#include <cstdint>

#include <imaging/streams/memory_stream.h>
#include "tiff/detail/tiff_vocabulary.h"

#include "jpeg/detail/encode_flagged.h"

namespace ie {

namespace {

TIOParams StripEncoderParams(const TTIFFWriterContext& Context) {
  TIOParams params;  // attached to nothing: the defaults
  params.SetJPEG_Quality(Context.jpegquality);
  params.SetJPEG_ColorSpace(Context.jpegcolorspace);
  return params;
}

// Offset of the first start-of-scan marker (FF DA), or the stream's length
// when the encoder stopped before writing one.
std::size_t StartOfScan(const std::vector<std::uint8_t>& Jpeg) {
  for (std::size_t i = 0; i + 1 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA) return i;
  return Jpeg.size();
}

// Encodes with the stop left in the page's flag (a local one when the record
// has none), for the page writer's checkpoints.
void EncodeFlagged(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Progress.Aborting != nullptr) {
    detail::EncodeJPEGFlagged(Stream, Bitmap, Params, Progress, true);
    return;
  }
  TIEAbortFlag localFlag{false};
  TProgressRec local = Progress;
  local.Aborting = &localFlag;
  detail::EncodeJPEGFlagged(Stream, Bitmap, Params, local, true);
  Progress.val = local.val;
  Progress.per1 = local.per1;
}

}  // namespace

void WriteJPEGStrip(TStream& Stream, TIEBitmap& Bitmap, TTIFFWriterContext& Context, TProgressRec& Progress) {
  TIOParams params = StripEncoderParams(Context);
  EncodeFlagged(Stream, Bitmap, params, Progress);
}

void WriteOldJPEGStrip(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TTIFFWriterContext& Context,
                       TProgressRec& Progress) {
  TIEAbortFlag localFlag{false};
  TIEAbortFlag& aborting = Progress.Aborting ? *Progress.Aborting : localFlag;
  TIOParams params = StripEncoderParams(Context);
  TMemoryStream jpeg;
  EncodeFlagged(jpeg, Bitmap, params, Progress);
  const std::vector<std::uint8_t>& bytes = jpeg.Data();
  // The whole stream must lie below 4 GiB: refuse before copying it out.
  const std::int64_t at = Stream.Position();
  if (at + static_cast<std::int64_t>(bytes.size()) > kClassicTIFFLimit) throw ETIFFOffsetLimit();
  const std::uint32_t start = TIFFOffset(at);
  CopyStreamData(Stream, jpeg, nullptr, nullptr, 0);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const auto sos = static_cast<std::uint32_t>(StartOfScan(bytes));
  IFD.WriteSingleLong(tifftag::JPEGInterchangeFormatLength, size);
  IFD.WriteSingleLong(tifftag::JPEGInterchangeFormat, start);
  IFD.WriteSingleLong(tifftag::RowsPerStrip, static_cast<std::uint32_t>(Bitmap.Height()));
  IFD.WriteSingleLong(tifftag::StripByteCounts, size - sos);
  IFD.WriteSingleLong(tifftag::StripOffsets, start + sos);
  IFD.WriteSingleShort(tifftag::JPEGProc, 1);
  if (Context.Photomet == ioTIFF_YCBCR) {
    constexpr std::array<std::uint16_t, 2> kSubSampling = {2, 2};
    IFD.WriteMultiShort(Stream, tifftag::YCbCrSubSampling, kSubSampling, aborting);
  }
}

}  // namespace ie
