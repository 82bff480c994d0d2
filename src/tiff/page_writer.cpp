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

// Where the page goes: a new file's header placeholder, or the link an
// inserted page takes in an existing file's chain.
struct TPageStart {
  std::int64_t Start = 0;  ///< the stream position of the TIFF's header
  int Result = 0;          ///< WriteTIFFPage's result once the page is in
  TInsertionPoint Insertion;
  /// A new file without a bitmap: its tags are gathered here and moved
  /// behind the IFD at the end.
  std::unique_ptr<TMemoryStream> Metadata;
};

// Writes a new file's 8-byte header placeholder, or finds the insertion
// point of an existing classic little-endian TIFF (at Chain when it is
// known, else by a walk) and moves to its end. False for a file that cannot
// take the page.
bool BeginPage(TStream& Stream, bool IsInsertion, bool HasBitmap, const TIOParams& P, TIEAbortFlag& Aborting,
               const TTIFFChainLink* Chain, TPageStart& Page) {
  Page.Start = Stream.Position();
  if (!IsInsertion) {
    const std::array<std::uint8_t, 8> placeholder{};
    WriteOrAbort(Stream, Aborting, placeholder.data(), 8);
    Page.Result = 1;
    if (!HasBitmap) Page.Metadata = std::make_unique<TMemoryStream>();
    return true;
  }
  if (Chain && Chain->Known()) {
    // Linked in where the previous page ended: no walk over the pages
    // before it.
    if (!RememberedLinkFits(Stream, Page.Start, Chain->Position, Chain->Next)) return false;
    Page.Insertion.Link = Chain->Position;
    Page.Insertion.Next = Chain->Next;
    Page.Insertion.Pages = Chain->Pages;
    Page.Result = Page.Insertion.Pages + 1;
    Stream.Seek(0, TSeekOrigin::soEnd);
    return true;
  }
  std::array<std::uint8_t, 4> header{};
  const bool read = Stream.Read(header.data(), 4) == 4;
  // Classic little-endian TIFF only: a BigTIFF (43) has 8-byte links that
  // this walk would misread and then overwrite.
  if (!read || header[0] != 0x49 || header[1] != 0x49 || header[2] != 42 || header[3] != 0 ||
      !FindInsertionPoint(Stream, Page.Start, P.TIFF_ImageIndex(), Page.Insertion))
    return false;
  Page.Result = Page.Insertion.Pages + 1;
  Stream.Seek(0, TSeekOrigin::soEnd);
  return true;
}

// The description, resolution and EXIF tags every page has, bitmap or not.
void WriteDescriptionTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, TIEAbortFlag& Aborting) {
  if (P.EXIF_HasEXIFData()) {
    WriteEXIFTags(Out, IFD, P, Aborting);
  } else {
    IFD.WriteString(Out, tifftag::ImageDescription, P.TIFF_ImageDescription(), Aborting);
    IFD.WriteSingleRational(Out, tifftag::XResolution, P.DpiX(), Aborting);
    IFD.WriteSingleRational(Out, tifftag::YResolution, P.DpiY(), Aborting);
    IFD.WriteSingleShort(tifftag::ResolutionUnit, 2);
    // Stored pixels that are not upright say how to show them (the EXIF
    // path writes the tag always).
    if (P.TIFF_Orientation() >= 2 && P.TIFF_Orientation() <= 8)
      IFD.WriteSingleShort(tifftag::Orientation, static_cast<std::uint16_t>(P.TIFF_Orientation()));
  }
}

// The tags of the pixels' layout, written before the image data.
void WriteLayoutTags(TStream& Out, TIETIFFIFDWriter& IFD, TIEBitmap& W, TTIFFWriterContext& Context,
                     TIOParams& P, TIEAbortFlag& Aborting) {
  const bool alpha = TIFFWritesAlphaSample(W, Context);
  IFD.WriteSingleLong(tifftag::ImageWidth, static_cast<std::uint32_t>(W.Width()));
  IFD.WriteSingleLong(tifftag::ImageLength, static_cast<std::uint32_t>(W.Height()));
  const std::vector<std::uint16_t> bps = BitsPerSampleValues(W, Context, P, alpha);
  IFD.WriteMultiShort(Out, tifftag::BitsPerSample, bps, Aborting);
  if (W.PixelFormat() == ie32f && !tiffcoding::IsJPEG(Context.Compression))
    IFD.WriteSingleShort(tifftag::SampleFormat, 3);
  IFD.WriteSingleShort(tifftag::Compression, static_cast<std::uint16_t>(Context.Compression));
  if (W.PixelFormat() != ie1g)
    IFD.WriteSingleShort(tifftag::PhotometricInterpretation, PhotometricTag(Context.Photomet));
  else if (Context.Photomet == ioTIFF_WHITEISZERO || Context.Photomet == ioTIFF_BLACKISZERO)
    IFD.WriteSingleShort(tifftag::PhotometricInterpretation, Context.Photomet == ioTIFF_WHITEISZERO ? 0 : 1);
  IFD.WriteString(Out, tifftag::DocumentName, P.TIFF_DocumentName(), Aborting);
  if (tiffcoding::IsFax(Context.Compression)) {
    IFD.WriteSingleShort(tifftag::FillOrder, static_cast<std::uint16_t>(Context.FillOrder));
    IFD.WriteSingleShort(tifftag::PlanarConfiguration, 1);
    IFD.WriteSingleShort(tifftag::CleanFaxData, 0);
  }
}

// The strips (or the one old-style JPEG stream) and their offset tags.
void WriteImageData(TStream& Stream, TIEBitmap& W, TIETIFFIFDWriter& IFD, TTIFFWriterContext& Context,
                    TIOParams& P, TProgressRec& Progress) {
  Context.BitsPerSample = P.BitsPerSample();
  const TIEScopedAccess readOnly(W, iedRead);
  if (Context.Compression == tiffcoding::OldJPEG)
    WriteOldJPEGStrip(Stream, W, IFD, Context, Progress);
  else
    WriteTIFFStrips(Stream, W, IFD, Context, Progress);
}

// The tags written after the image data: samples, predictor, position,
// fax options, page number, the optional blocks and the colour map.
void WriteTrailingTags(TStream& Stream, TIETIFFIFDWriter& IFD, TIEBitmap& W, TTIFFWriterContext& Context,
                       TIOParams& P, TIEAbortFlag& Aborting) {
  int spp = W.PixelFormat() == ie1g ? 1 : TIFFColorSamples(Context);
  if (Context.hasalpha) {
    ++spp;
    // Unassociated alpha: the colour samples are not premultiplied.
    IFD.WriteSingleShort(tifftag::ExtraSamples, 2);
  }
  IFD.WriteSingleShort(tifftag::SamplesPerPixel, static_cast<std::uint16_t>(spp));
  if (Context.Predictor == 2) IFD.WriteSingleShort(tifftag::Predictor, 2);
  IFD.WriteString(Stream, tifftag::PageName, P.TIFF_PageName(), Aborting);
  if (P.TIFF_XPos() != 0) IFD.WriteSingleRational(Stream, tifftag::XPosition, P.TIFF_XPos(), Aborting);
  if (P.TIFF_YPos() != 0) IFD.WriteSingleRational(Stream, tifftag::YPosition, P.TIFF_YPos(), Aborting);
  // T4Options belongs to Group 3 and T6Options to Group 4 (TIFF 6.0,
  // Section 11): libtiff warns about either one on a page of the other.
  if (Context.Compression == tiffcoding::Group3)
    IFD.WriteSingleLong(tifftag::T4Options, static_cast<std::uint32_t>(Context.T4Options));
  if (Context.Compression == tiffcoding::Group4) IFD.WriteSingleLong(tifftag::T6Options, 0);
  IFD.WriteSingleLong(tifftag::NewSubfileType, static_cast<std::uint32_t>(P.TIFF_NewSubfileType()));
  if (P.TIFF_PageNumber() >= 0 || P.TIFF_PageCount() >= 0) {
    const std::array<std::uint16_t, 2> page = {static_cast<std::uint16_t>(P.TIFF_PageNumber()),
                                               static_cast<std::uint16_t>(P.TIFF_PageCount())};
    IFD.WriteMultiShort(Stream, tifftag::PageNumber, page, Aborting);
  }
  WriteOptionalBlocks(Stream, IFD, P, Aborting);
  if (Context.Photomet == ioTIFF_RGBPALETTE && Context.qt) {
    const std::vector<TRGB>& pal = Context.qt->Palette();
    std::vector<std::uint16_t> map(pal.size() * 3);
    for (std::size_t i = 0; i < pal.size(); ++i) {
      map[i] = static_cast<std::uint16_t>(pal[i].r * 257);
      map[pal.size() + i] = static_cast<std::uint16_t>(pal[i].g * 257);
      map[2 * pal.size() + i] = static_cast<std::uint16_t>(pal[i].b * 257);
    }
    IFD.WriteMultiShort(Stream, tifftag::ColorMap, map, Aborting);
  }
}

// The IFD goes in first and the header or chain link is patched only when
// it is complete, so a failed write leaves the existing pages as they were.
// Chain, when given, is set to the new IFD's own link field once the page
// is linked.
void FinishPage(TStream& Stream, TIETIFFIFDWriter& IFD, bool IsInsertion, TPageStart& Page,
                TIEAbortFlag& Aborting, TTIFFChainLink* Chain) {
  const std::int64_t d = AlignStreamToWord(Stream, Aborting);
  const std::uint32_t nextIFD = IsInsertion ? Page.Insertion.Next : 0;
  IFD.WriteIFD(Stream, nextIFD, Aborting);
  const std::int64_t end = d + 2 + 12 * static_cast<std::int64_t>(IFD.Count()) + 4;
  if (Page.Metadata) {
    RelocateIFD(Stream, *Page.Metadata, d, end);
    Stream.SetPosition(end);
    WriteOrAbort(Stream, Aborting, Page.Metadata->Memory(), Page.Metadata->Size());
  }
  if (Aborting) return;
  std::array<std::uint8_t, 8> header = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  PutLE32(header.data() + 4, TIFFOffset(d));
  if (IsInsertion) {
    Stream.SetPosition(Page.Insertion.Link);
    WriteOrAbort(Stream, Aborting, header.data() + 4, 4);
  } else {
    Stream.SetPosition(Page.Start);
    WriteOrAbort(Stream, Aborting, header.data(), 8);
  }
  Stream.Seek(0, TSeekOrigin::soEnd);
  // The next page follows this one: it goes into this IFD's link field,
  // which holds what this page links to.
  if (Chain && !Aborting) *Chain = {end - 4, nextIFD, IsInsertion ? Page.Insertion.Pages + 1 : 1};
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

  TPageStart page;
  if (!BeginPage(Stream, IsInsertion, Bitmap != nullptr, P, aborting, Chain, page)) {
    aborting.Fail(std::make_exception_ptr(EIEException(
        "WriteTIFFPage: cannot insert a page: the stream is not a little-endian TIFF, or its page "
        "chain is damaged or no longer as the last page left it; left unchanged")));
    return 0;
  }
  TStream& out = page.Metadata ? static_cast<TStream&>(*page.Metadata) : Stream;

  TIETIFFIFDWriter ifd;
  WriteDescriptionTags(out, ifd, P, aborting);
  if (work) {
    TIEBitmap& w = **work;
    WriteLayoutTags(out, ifd, w, context, P, aborting);
    WriteImageData(Stream, w, ifd, context, P, Progress);
    if (aborting) return page.Result;
    WriteTrailingTags(Stream, ifd, w, context, P, aborting);
  }
  if (aborting) return page.Result;
  FinishPage(Stream, ifd, IsInsertion, page, aborting, Chain);
  return page.Result;
}

// The page with every stop left in *Progress.Aborting (not null) for the
// caller to turn into its exception; the 4 GiB limit raises as it happens.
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

// The public writers' end: a stop left in the flag becomes its exception.
int WritePageThrowing(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, TTIFFChainLink* Chain) {
  // The record may come without a flag; a stop then raises ours, so the
  // caller still hears of it.
  TIEAbortFlag ownFlag{false};
  TIEAbortFlag* const callers = Progress.Aborting;
  TIEAbortFlag* const aborting = callers != nullptr ? callers : &ownFlag;
  if (aborting->load())
    throw EIEAborted("WriteTIFFPage: the abort flag was raised before the start; nothing was written");
  Progress.Aborting = aborting;
  int result = 0;
  try {
    result = WritePageWithinLimit(Stream, IsInsertion, Bitmap, IOParams, Progress, Chain);
  } catch (...) {
    Progress.Aborting = callers;
    throw;
  }
  Progress.Aborting = callers;
  ThrowIfStopped(aborting, "WriteTIFFPage");
  return result;
}

}  // namespace

int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress) {
  return WritePageThrowing(Stream, IsInsertion, Bitmap, IOParams, Progress, nullptr);
}

int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress, TTIFFChainLink& Chain) {
  return WritePageThrowing(Stream, IsInsertion, Bitmap, IOParams, Progress, &Chain);
}

}  // namespace ie