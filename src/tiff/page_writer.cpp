#include <imaging/tiff/page_writer.h>

#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imaging/streams/memory_stream.h>
#include <imaging/tiff/ifd_writer.h>
#include "tiff/detail/exif_block.h"
#include "tiff/detail/ifd_chain.h"
#include "tiff/detail/jpeg_strip.h"
#include "tiff/detail/limit_stream.h"
#include "tiff/detail/page_layout.h"
#include "tiff/detail/settings.h"
#include "tiff/detail/strip_writer.h"
#include "tiff/detail/tiff_vocabulary.h"
#include "tiff/detail/writer_context.h"

namespace ie {

namespace {

// Restores the work bitmap's access set however the strip phase ends.
class TAccessGuard {
 public:
  TAccessGuard(TIEBitmap& Bitmap, TIEDataAccess Access) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess(Access);
  }
  ~TAccessGuard() { fBitmap.SetAccess(fSaved); }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

 private:
  TIEBitmap& fBitmap;
  TIEDataAccess fSaved;
};

void WriteOptionalBlocks(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, TIEAbortFlag& Aborting) {
  if (!P.IPTC_Info().IsEmpty()) {
    TIEByteArray iptc = P.IPTC_Info().SaveToStandardBuffer();
    const std::size_t longs = (iptc.size() + 3) / 4;
    iptc.resize(longs * 4, 0);
    const std::uint32_t pos = TIFFOffset(AlignStreamToWord(Out, Aborting));
    IFD.AddTag(tifftag::IPTC, tftLONG, static_cast<std::int32_t>(longs), pos);
    WriteOrAbort(Out, Aborting, iptc.data(), static_cast<std::int64_t>(iptc.size()));
  }
  if (!P.XMP_Info().empty()) {
    const std::string& x = P.XMP_Info();
    IFD.WriteArrayOfByte(
        Out, tifftag::XMP, tftBYTE,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()), x.size()), Aborting);
  }
  if (const TIEImagingAnnot* a = P.ImagingAnnotIfAny(); a && a->HasObjects())
    IFD.WriteArrayOfByte(Out, tifftag::ImagingAnnotations, tftBYTE, a->SaveToStandardBuffer(), Aborting);
  if (!P.ObjectAnnot().IsEmpty())
    IFD.WriteArrayOfByte(Out, TIFFObjectsTag(), tftBYTE, P.ObjectAnnot().Data(), Aborting);
  if (const TIEICC* icc = P.InputICCProfileIfAny(); icc && icc->HasProfile() && !icc->IsApplied())
    IFD.WriteArrayOfByte(Out, tifftag::ICCProfile, tftUNDEFINED, icc->Raw(), Aborting);
  if (!P.TIFF_PhotoshopImageResources().empty())
    IFD.WriteArrayOfByte(Out, tifftag::PhotoshopImageResources, tftBYTE, P.TIFF_PhotoshopImageResources(),
                         Aborting);
  if (!P.TIFF_PhotoshopImageSourceData().empty())
    IFD.WriteArrayOfByte(Out, tifftag::PhotoshopImageSourceData, tftUNDEFINED,
                         P.TIFF_PhotoshopImageSourceData(), Aborting);
}

// Chain, when given, is where an insertion links in without a walk once it
// is known, and is set to the new IFD's own link field once the page is
// linked.
int WritePage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
              TProgressRec& Progress, TTIFFChainLink* Chain) {
  TIEAbortFlag localFlag{false};
  TIEAbortFlag& aborting = Progress.Aborting ? *Progress.Aborting : localFlag;
  TIOParams& P = IOParams;

  // An empty bitmap goes the whole way to the image data, which raises
  // Aborting: the page then gets no IFD.
  TTIFFWriterContext context;
  context.RefParams = &P;
  std::unique_ptr<TWorkBitmap> work;
  if (Bitmap) {
    work = std::make_unique<TWorkBitmap>(*Bitmap);
    Normalise(P, *work, context);
    DeriveContext(P, *work, context);
  }

  // Start of the page.
  const std::int64_t start = Stream.Position();
  int result = 0;
  TInsertionPoint insertion;
  std::unique_ptr<TMemoryStream> metadata;
  if (!IsInsertion) {
    const std::array<std::uint8_t, 8> placeholder{};
    WriteOrAbort(Stream, aborting, placeholder.data(), 8);
    result = 1;
    if (!Bitmap) metadata = std::make_unique<TMemoryStream>();
  } else if (Chain && Chain->Known()) {
    // Linked in where the previous page ended: no walk over the pages
    // before it.
    if (!RememberedLinkFits(Stream, start, Chain->Position, Chain->Next)) {
      aborting = true;
      return 0;
    }
    insertion.Link = Chain->Position;
    insertion.Next = Chain->Next;
    insertion.Pages = Chain->Pages;
    result = insertion.Pages + 1;
    Stream.Seek(0, TSeekOrigin::soEnd);
  } else {
    std::array<std::uint8_t, 4> header{};
    const bool read = Stream.Read(header.data(), 4) == 4;
    // Classic little-endian TIFF only: a BigTIFF (43) has 8-byte links that
    // this walk would misread and then overwrite.
    if (!read || header[0] != 0x49 || header[1] != 0x49 || header[2] != 42 || header[3] != 0 ||
        !FindInsertionPoint(Stream, start, P.TIFF_ImageIndex(), insertion)) {
      aborting = true;
      return 0;
    }
    result = insertion.Pages + 1;
    Stream.Seek(0, TSeekOrigin::soEnd);
  }
  TStream& out = metadata ? static_cast<TStream&>(*metadata) : Stream;

  TIETIFFIFDWriter ifd;
  // Tags before the image data.
  if (P.EXIF_HasEXIFData()) {
    WriteEXIFTags(out, ifd, P, aborting);
  } else {
    ifd.WriteString(out, tifftag::ImageDescription, P.TIFF_ImageDescription(), aborting);
    ifd.WriteSingleRational(out, tifftag::XResolution, P.DpiX(), aborting);
    ifd.WriteSingleRational(out, tifftag::YResolution, P.DpiY(), aborting);
    ifd.WriteSingleShort(tifftag::ResolutionUnit, 2);
  }

  if (work) {
    TIEBitmap& w = **work;
    const bool alpha = TIFFWritesAlphaSample(w, context);
    ifd.WriteSingleLong(tifftag::ImageWidth, static_cast<std::uint32_t>(w.Width()));
    ifd.WriteSingleLong(tifftag::ImageLength, static_cast<std::uint32_t>(w.Height()));
    const std::vector<std::uint16_t> bps = BitsPerSampleValues(w, context, P, alpha);
    ifd.WriteMultiShort(out, tifftag::BitsPerSample, bps, aborting);
    if (w.PixelFormat() == ie32f && !tiffcoding::IsJPEG(context.Compression))
      ifd.WriteSingleShort(tifftag::SampleFormat, 3);
    ifd.WriteSingleShort(tifftag::Compression, static_cast<std::uint16_t>(context.Compression));
    if (w.PixelFormat() != ie1g)
      ifd.WriteSingleShort(tifftag::PhotometricInterpretation, PhotometricTag(context.Photomet));
    else if (context.Photomet == ioTIFF_WHITEISZERO || context.Photomet == ioTIFF_BLACKISZERO)
      ifd.WriteSingleShort(tifftag::PhotometricInterpretation,
                           context.Photomet == ioTIFF_WHITEISZERO ? 0 : 1);
    ifd.WriteString(out, tifftag::DocumentName, P.TIFF_DocumentName(), aborting);
    const bool fax = tiffcoding::IsFax(context.Compression);
    if (fax) {
      ifd.WriteSingleShort(tifftag::FillOrder, static_cast<std::uint16_t>(context.FillOrder));
      ifd.WriteSingleShort(tifftag::PlanarConfiguration, 1);
      ifd.WriteSingleShort(tifftag::CleanFaxData, 0);
    }

    // Image data.
    context.BitsPerSample = P.BitsPerSample();
    {
      const TAccessGuard readOnly(w, iedRead);
      if (context.Compression == tiffcoding::OldJPEG)
        WriteOldJPEGStrip(Stream, w, ifd, context, Progress);
      else
        WriteTIFFStrips(Stream, w, ifd, context, Progress);
    }
    if (aborting) return result;

    // Tags after the image data.
    int spp = w.PixelFormat() == ie1g ? 1 : TIFFColorSamples(context);
    if (context.hasalpha) {
      ++spp;
      // Unassociated alpha: the colour samples are not premultiplied.
      ifd.WriteSingleShort(tifftag::ExtraSamples, 2);
    }
    ifd.WriteSingleShort(tifftag::SamplesPerPixel, static_cast<std::uint16_t>(spp));
    if (context.Predictor == 2) ifd.WriteSingleShort(tifftag::Predictor, 2);
    ifd.WriteString(Stream, tifftag::PageName, P.TIFF_PageName(), aborting);
    if (P.TIFF_XPos() != 0) ifd.WriteSingleRational(Stream, tifftag::XPosition, P.TIFF_XPos(), aborting);
    if (P.TIFF_YPos() != 0) ifd.WriteSingleRational(Stream, tifftag::YPosition, P.TIFF_YPos(), aborting);
    // T4Options belongs to Group 3 and T6Options to Group 4 (TIFF 6.0,
    // Section 11): libtiff warns about either one on a page of the other.
    if (context.Compression == tiffcoding::Group3)
      ifd.WriteSingleLong(tifftag::T4Options, static_cast<std::uint32_t>(context.T4Options));
    if (context.Compression == tiffcoding::Group4) ifd.WriteSingleLong(tifftag::T6Options, 0);
    ifd.WriteSingleLong(tifftag::NewSubfileType, static_cast<std::uint32_t>(P.TIFF_NewSubfileType()));
    if (P.TIFF_PageNumber() >= 0 || P.TIFF_PageCount() >= 0) {
      const std::array<std::uint16_t, 2> page = {static_cast<std::uint16_t>(P.TIFF_PageNumber()),
                                                 static_cast<std::uint16_t>(P.TIFF_PageCount())};
      ifd.WriteMultiShort(Stream, tifftag::PageNumber, page, aborting);
    }
    WriteOptionalBlocks(Stream, ifd, P, aborting);
    if (context.Photomet == ioTIFF_RGBPALETTE && context.qt) {
      const std::vector<TRGB>& pal = context.qt->Palette();
      std::vector<std::uint16_t> map(pal.size() * 3);
      for (std::size_t i = 0; i < pal.size(); ++i) {
        map[i] = static_cast<std::uint16_t>(pal[i].r * 257);
        map[pal.size() + i] = static_cast<std::uint16_t>(pal[i].g * 257);
        map[2 * pal.size() + i] = static_cast<std::uint16_t>(pal[i].b * 257);
      }
      ifd.WriteMultiShort(Stream, tifftag::ColorMap, map, aborting);
    }
  }
  if (aborting) return result;

  // Finishing. The IFD goes in first and the header or chain link is
  // patched only when it is complete, so a failed write leaves the existing
  // pages as they were.
  const std::int64_t d = AlignStreamToWord(Stream, aborting);
  const std::uint32_t nextIFD = IsInsertion ? insertion.Next : 0;
  ifd.WriteIFD(Stream, nextIFD, aborting);
  const std::int64_t end = d + 2 + 12 * static_cast<std::int64_t>(ifd.Count()) + 4;
  if (metadata) {
    RelocateIFD(Stream, *metadata, d, end);
    Stream.SetPosition(end);
    WriteOrAbort(Stream, aborting, metadata->Memory(), metadata->Size());
  }
  if (aborting) return result;
  std::array<std::uint8_t, 8> header = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  PutLE32(header.data() + 4, TIFFOffset(d));
  if (IsInsertion) {
    Stream.SetPosition(insertion.Link);
    WriteOrAbort(Stream, aborting, header.data() + 4, 4);
  } else {
    Stream.SetPosition(start);
    WriteOrAbort(Stream, aborting, header.data(), 8);
  }
  Stream.Seek(0, TSeekOrigin::soEnd);
  // The next page follows this one: it goes into this IFD's link field,
  // which holds what this page links to.
  if (Chain && !aborting) *Chain = {end - 4, nextIFD, IsInsertion ? insertion.Pages + 1 : 1};
  return result;
}

int WritePageWithinLimit(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                         TProgressRec& Progress, TTIFFChainLink* Chain) {
  // Every byte goes through the limit: a page that would reach 4 GiB is
  // refused before its first byte past the limit, and before the header or
  // the chain link could point at it.
  detail::TClassicTIFFLimitStream limited(Stream);
  const std::int64_t originalSize = IsInsertion ? Stream.Size() : 0;
  // After a refusal the existing file gets back its old length; its pages
  // were never touched.
  const auto restore = [&] {
    if (!IsInsertion) return;
    try {
      Stream.SetSize(originalSize);
    } catch (const std::exception&) {
      // The appended bytes stay unreferenced; the limit's error is the one
      // to report.
    }
  };
  try {
    // The link moves on only once the page is known to be within the limit.
    std::optional<TTIFFChainLink> link;
    if (Chain) link = *Chain;
    const int result = WritePage(limited, IsInsertion, Bitmap, IOParams, Progress, link ? &*link : nullptr);
    limited.ThrowIfRefused();
    if (Chain) *Chain = *link;
    return result;
  } catch (const ETIFFOffsetLimit&) {
    restore();
    throw;
  } catch (...) {
    // A codec library that swallowed the refusal may have failed over it.
    if (!limited.Refused()) throw;
    restore();
  }
  throw ETIFFOffsetLimit();
}

}  // namespace

int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress) {
  return WritePageWithinLimit(Stream, IsInsertion, Bitmap, IOParams, Progress, nullptr);
}

int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress, TTIFFChainLink& Chain) {
  return WritePageWithinLimit(Stream, IsInsertion, Bitmap, IOParams, Progress, &Chain);
}

}  // namespace ie