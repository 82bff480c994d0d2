// Random sequences of public operations on two image lists and a few loose
// bitmaps, with the temporary-file stores failing at random as a full disk
// does and, when the input says so, without memory for bitmaps. After every
// step both lists must match a plain model (per entry: the
// picture as packed rows, palette and alpha, or none, and the tag): a step
// that succeeded made exactly its change, a step that raised changed nothing.
// Bitmap operations check their own invariants (sizes, kept pixels, lossless
// round trips, the access mode restored).
//
// Input: a sequence of steps, each an operation code and its parameters.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/dib.h>
#include <imaging/image/file_buffer.h>
#include <imaging/image/global_settings.h>
#include <imaging/image/multi_bitmap.h>
#include <imaging/io/multi_io.h>
#include <imaging/streams/memory_stream.h>
#include "fuzz_util.h"

namespace {

using namespace ie;
using namespace ie::fuzz;

// ---- the disk ----------------------------------------------------------------

// Every store made during a run is a memory stream on a disk whose room the
// input changes between steps: growth past it is refused (or, when Sparse,
// only the writes past it come up short). The checks run with the disk whole.
struct TDisk {
  // -1 means no limit; the disk step picks the room from kRooms.
  std::int64_t Capacity = -1;  // no limit
  // When set, SetSize may grow a store past the capacity; only Write comes up short there.
  bool Sparse = false;
  bool NoMemory = false;  // bitmaps get no memory blocks either
  // False while a TWholeDisk lives, which lifts both the capacity and the NoMemory refusal.
  bool On = true;
  // A capacity applies only while the disk is on and the capacity is not negative.
  bool Limited() const { return On && Capacity >= 0; }
};
// Shared by every TDiskStream, the bitmap allocators and TWholeDisk; reset at the start of each
// input.
TDisk gDisk;

// Bytes past what was written read as 0 and take no memory: a store is
// sized at 256 KiB when made, and most runs make several.
class TDiskStream : public TStream {
 public:
  // Serves up to the logical size: bytes held in fData are copied and the rest read as 0. With
  // fSize 100, 40 bytes held, fPos 30 and Count 50, 10 bytes are copied and 40 zeros follow.
  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    const std::int64_t n = std::clamp<std::int64_t>(fSize - fPos, 0, std::max<std::int64_t>(Count, 0));
    auto* out = static_cast<std::uint8_t*>(Buffer);
    const std::int64_t held = std::clamp<std::int64_t>(static_cast<std::int64_t>(fData.size()) - fPos, 0, n);
    if (held > 0) std::copy_n(fData.data() + fPos, held, out);
    std::fill(out + held, out + n, std::uint8_t{0});
    fPos += n;
    return n;
  }
  // A negative count writes nothing; under a limit only the bytes below the capacity are written,
  // and a short write sets errno to ENOSPC. With capacity 16384, fPos 16000 and Count 1000, 384
  // bytes go in.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    Count = std::max<std::int64_t>(Count, 0);
    const std::int64_t n =
        gDisk.Limited() ? std::min(Count, std::max<std::int64_t>(0, gDisk.Capacity - fPos)) : Count;
    // fData grows only as far as the last byte written, never to the size set by SetSize.
    if (fPos + n > static_cast<std::int64_t>(fData.size())) fData.resize(static_cast<std::size_t>(fPos + n));
    std::copy_n(static_cast<const std::uint8_t*>(Buffer), n, fData.data() + fPos);
    fPos += n;
    // A write past the logical end extends it.
    fSize = std::max(fSize, fPos);
    if (n < Count) errno = ENOSPC;
    return n;
  }
  // Seeking before 0 stops at 0; seeking past the end is allowed and a later write fills the gap.
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
    const std::int64_t base = Origin == TSeekOrigin::soCurrent ? fPos
                              : Origin == TSeekOrigin::soEnd   ? fSize
                                                               : 0;
    fPos = std::max<std::int64_t>(0, base + Offset);
    return fPos;
  }
  // Growth past the capacity raises unless the disk is sparse; shrinking or keeping the size is
  // always allowed, trims fData and pulls fPos back inside.
  void SetSize(std::int64_t NewSize) override {
    if (NewSize < 0) throw EIEException("Invalid size");
    if (gDisk.Limited() && NewSize > gDisk.Capacity && !gDisk.Sparse && NewSize > fSize)
      throw EIEException("No space left on device");
    fSize = NewSize;
    if (static_cast<std::int64_t>(fData.size()) > NewSize) fData.resize(static_cast<std::size_t>(NewSize));
    fPos = std::min(fPos, fSize);
  }
  std::int64_t Size() override { return fSize; }

 private:
  std::vector<std::uint8_t> fData;  // the bytes up to the last one written
  // May exceed fData's length after SetSize; Read supplies zeros for the difference.
  std::int64_t fSize = 0;
  std::int64_t fPos = 0;
};

// Lifts the disk's limits for its lifetime and restores the previous state, so nested uses
// (Snapshot inside CheckList) leave it off until the outermost ends.
class TWholeDisk {
 public:
  TWholeDisk() : fWas(gDisk.On) { gDisk.On = false; }
  ~TWholeDisk() { gDisk.On = fWas; }
  TWholeDisk(const TWholeDisk&) = delete;
  TWholeDisk& operator=(const TWholeDisk&) = delete;

 private:
  bool fWas;
};

// ---- the model ---------------------------------------------------------------

struct TPicture {
  // A picture compared by value against what the list gives back; width 0 with ieNull stands for
  // no picture.
  int Width = 0, Height = 0;
  TIEPixelFormat Format = ieNull;
  Bytes Rows;                 // packed, trailing bits of a row cleared
  std::vector<TRGB> Palette;  // ie8p only
  bool HasAlpha = false;
  Bytes Alpha;
  // Compares every field, so rows, palette and alpha must all match.
  bool operator==(const TPicture&) const = default;
};

// Short text for failure messages: size, format number and whether alpha is present.
std::string Describe(const TPicture& p) {
  return std::to_string(p.Width) + "x" + std::to_string(p.Height) + " format " + std::to_string(p.Format) +
         (p.HasAlpha ? " with alpha" : "");
}

// Reads b with its access mode set to read and restored, also when a row
// raises.
class TReading {
 public:
  // Saves the mode before switching to read; the destructor puts it back on every exit, exceptions
  // included.
  explicit TReading(TIEBitmap& b) : fBitmap(b), fSaved(b.Access()) { b.SetAccess(iedRead); }
  ~TReading() { fBitmap.SetAccess(fSaved); }
  TReading(const TReading&) = delete;
  TReading& operator=(const TReading&) = delete;

 private:
  TIEBitmap& fBitmap;
  TIEDataAccess fSaved;
};

// Rows are packed to whole bytes and the unused low bits of each row's last byte cleared. 10
// pixels at 1 bit give 2 bytes with 6 spare bits, and the mask 0xFF << 6 keeps 0xC0.
Bytes PackedRows(TIEBitmap& b) {
  Bytes out;
  // An empty bitmap gives no bytes.
  if (b.IsEmpty()) return out;
  const auto rowBytes =
      static_cast<std::size_t>((static_cast<std::int64_t>(b.Width()) * b.BitCount() + 7) / 8);
  const int spare = static_cast<int>(rowBytes * 8 - static_cast<std::size_t>(b.Width()) * b.BitCount());
  const TReading reading(b);
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* row = b.ScanLine(y);
    out.insert(out.end(), row, row + rowBytes);
    if (spare > 0) out.back() &= static_cast<std::uint8_t>(0xFF << spare);
  }
  return out;
}

// What a bitmap holds, read with the disk whole.
TPicture Snapshot(TIEBitmap& b) {
  // Reading may touch file stores, so it runs with the disk whole.
  const TWholeDisk whole;
  TPicture p;
  // An empty bitmap gives the default picture, whose width 0 later marks an emptied lent bitmap.
  if (b.IsEmpty()) return p;
  p.Width = b.Width();
  p.Height = b.Height();
  p.Format = b.PixelFormat();
  p.Rows = PackedRows(b);
  // All 256 palette entries are kept for ie8p.
  if (p.Format == ie8p)
    for (int i = 0; i < 256; ++i) p.Palette.push_back(b.GetPalette(i));
  if (b.HasAlphaChannel(false)) {
    p.HasAlpha = true;
    // The alpha channel is packed the same way as the picture.
    p.Alpha = PackedRows(*b.AlphaChannelOpt());
  }
  return p;
}

// What a blank image of W x H in F holds: black, made with all the storage
// it needs whatever faults are set.
TPicture BlackPicture(int W, int H, TIEPixelFormat F) {
  // Built with the disk whole, so the model has the expected picture even when the list cannot
  // build its own.
  const TWholeDisk whole;
  TIEBitmap black(W, H, F);
  black.Fill(0);
  return Snapshot(black);
}

// The part of a picture inside Rect (Right and Bottom outside), clipped to
// it; none when nothing of the picture lies inside.
std::optional<TPicture> Crop(const TPicture& p, const TRect& r) {
  // Clips the rectangle to the picture; Right and Bottom are exclusive.
  const int left = std::max(r.Left, 0), top = std::max(r.Top, 0);
  const int right = std::min(r.Right, p.Width), bottom = std::min(r.Bottom, p.Height);
  // An empty overlap or a picture without format gives none: a rectangle with Left 5 and Right 3
  // never overlaps.
  if (right <= left || bottom <= top || p.Format == ieNull) return std::nullopt;
  const auto cut = [&](const Bytes& rows, int bits) {
    const auto inBytes = static_cast<std::size_t>((p.Width * bits + 7) / 8);
    const int w = right - left;
    const auto outBytes = static_cast<std::size_t>((w * bits + 7) / 8);
    // Output starts zeroed, so bits beyond each row's width stay cleared as PackedRows leaves
    // them.
    Bytes out(outBytes * static_cast<std::size_t>(bottom - top), 0);
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* src = rows.data() + static_cast<std::size_t>(y) * inBytes;
      std::uint8_t* dst = out.data() + static_cast<std::size_t>(y - top) * outBytes;
      // Whole-byte pixels are copied per row; otherwise each pixel is taken as one bit, most
      // significant first. With left 3, output pixel 0 reads source mask 0x10 and sets output mask
      // 0x80.
      if (bits % 8 == 0) {
        const auto bpp = static_cast<std::size_t>(bits / 8);
        std::copy_n(src + static_cast<std::size_t>(left) * bpp, static_cast<std::size_t>(w) * bpp, dst);
      } else {
        for (int x = 0; x < w; ++x)
          if ((src[(left + x) >> 3] & (0x80 >> ((left + x) & 7))) != 0)
            dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80 >> (x & 7)));
      }
    }
    return out;
  };
  // Format, palette and the alpha flag are kept from the source picture.
  TPicture out = p;
  out.Width = right - left;
  out.Height = bottom - top;
  out.Rows = cut(p.Rows, IEBitsPerPixel(p.Format));
  // Alpha is cut as 8 bits per pixel.
  if (p.HasAlpha) out.Alpha = cut(p.Alpha, 8);
  return out;
}

// An entry as the model holds it: no Picture means an entry without picture.
struct TEntry {
  std::optional<TPicture> Picture;
  int Tag = 0;
};

// A bitmap the list lent out: the same pointer for every borrowing of the
// entry until as many releases. While lent, the entry reads as the bitmap;
// a release with changes stores it, the last release without brings the
// stored picture back.
struct TLoan {
  // The pointer the list returned when lending; Count is the number of borrowings not yet
  // released.
  TIEBitmap* Bitmap = nullptr;
  int Count = 0;
};

struct TModelEntry {
  TEntry Entry;
  std::optional<TLoan> Loan;
};

// Steps that would take a list past 6 entries are skipped.
constexpr int kMaxEntries = 6;

struct TList {
  // The real list and its model share indices: Model[i] describes entry i.
  TIEMultiBitmap List;
  std::vector<TModelEntry> Model;
};

// ---- checks --------------------------------------------------------------------

void CheckList(TList& l, const char* Name, const std::string& Step) {
  // All checks read with the disk whole, so a limit left by the input cannot make a check fail.
  const TWholeDisk whole;
  const std::string where = std::string(Name) + " after " + Step + ": ";
  Check(l.List.Count() == static_cast<int>(l.Model.size()),
        where + "count " + std::to_string(l.List.Count()) + ", expected " + std::to_string(l.Model.size()));
  for (int i = 0; i < l.List.Count(); ++i) {
    const TModelEntry& m = l.Model[static_cast<std::size_t>(i)];
    const std::string at = where + "entry " + std::to_string(i) + ": ";
    // Tags are compared first, also for entries without picture.
    Check(l.List.ImageTag(i) == m.Entry.Tag, at + "tag differs");
    // A lent entry reads as its lent bitmap is now; the bitmap stays alive
    // until its last release.
    std::optional<TPicture> lent;
    // A lent entry is compared with its bitmap as it is now.
    if (m.Loan) {
      lent = Snapshot(*m.Loan->Bitmap);
      // A lent bitmap emptied by a bitmap step leaves its entry unchecked.
      if (lent->Width == 0) continue;  // emptied by a bitmap step
    }
    // An entry without picture must report width 0 and ieNull, and copying it must raise.
    if (!m.Entry.Picture) {
      Check(l.List.ImageWidth(i) == 0 && l.List.ImagePixelFormat(i) == ieNull, at + "a picture appeared");
      TIEBitmap out;
      bool raised = false;
      try {
        l.List.CopyToIEBitmap(i, out);
      } catch (const EIEException&) {
        raised = true;
      }
      Check(raised, at + "copying an entry without picture did not raise");
      continue;
    }
    const TPicture& want = lent ? *lent : *m.Entry.Picture;
    Check(l.List.ImageWidth(i) == want.Width && l.List.ImageHeight(i) == want.Height &&
              l.List.ImagePixelFormat(i) == want.Format,
          at + "geometry is " + std::to_string(l.List.ImageWidth(i)) + "x" +
              std::to_string(l.List.ImageHeight(i)) + " format " +
              std::to_string(l.List.ImagePixelFormat(i)) + ", expected " + Describe(want));
    TIEBitmap out;
    // A minimum file size this large keeps the copy out of the file stores, since the threshold
    // set at the start sends only larger bitmaps to a file.
    out.SetMinFileSize(std::numeric_limits<std::int64_t>::max());
    try {
      l.List.CopyToIEBitmap(i, out);
    } catch (const EIEException& e) {
      // A picture entry that cannot be copied out with the disk whole is a finding.
      Fail(at + "the picture cannot be copied out: " + e.what());
    }
    const TPicture got = Snapshot(out);
    Check(got.Width == want.Width && got.Height == want.Height && got.Format == want.Format,
          at + "copy is " + Describe(got) + ", expected " + Describe(want));
    // Pixels, palette and alpha are compared separately so the message names what differs.
    Check(got.Rows == want.Rows, at + "pixels differ");
    Check(got.Palette == want.Palette, at + "palette differs");
    Check(got.HasAlpha == want.HasAlpha && got.Alpha == want.Alpha, at + "alpha differs");
  }
}

// ---- bitmap operations --------------------------------------------------------

constexpr TIEPixelFormat kFormats[] = {ie1g,  ie8p,   ie8g,    ie16g,    ie24RGB,
                                       ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
// The dither methods a format change may use.
constexpr TIEDitherMethod kDithers[] = {ieOrdered, ieThreshold, ieDithering};

// Whether converting from a to b and back to a is expected to return the same colours: always for
// the same format or from ie1g. ie8g to ie16g is expected to round-trip, ie16g to ie8g is not.
bool Lossless(TIEPixelFormat a, TIEPixelFormat b) {
  const auto in = [](TIEPixelFormat f, std::initializer_list<TIEPixelFormat> set) {
    return std::find(set.begin(), set.end(), f) != set.end();
  };
  if (a == b || a == ie1g) return true;
  switch (a) {
    case ie8g:
      return in(b, {ie8p, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ie32RGB});
    case ie8p:
      return in(b, {ie24RGB, ieCMYK, ie48RGB, ie32RGB});
    case ie16g:
      return in(b, {ie48RGB, ie32f});
    case ie24RGB:
    case ie32RGB:
      return in(b, {ie24RGB, ie32RGB, ieCMYK, ie48RGB});
    default:
      return false;
  }
}

// One TRGB per pixel in row order, read with the disk whole and the access mode set to read.
std::vector<TRGB> Colours(TIEBitmap& b) {
  const TWholeDisk whole;
  std::vector<TRGB> out;
  if (b.IsEmpty()) return out;
  const TReading reading(b);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.Pixels(x, y));
  return out;
}

// The packed rows, read with the disk whole.
Bytes WholeRows(TIEBitmap& b) {
  // Packed rows read with the disk whole, for comparisons before and after a step.
  const TWholeDisk whole;
  return PackedRows(b);
}

// Every byte of each row, Rowlen of them, comes from the cycled input offset by the seed; for ie8p
// the 256 palette entries take three cycled bytes each.
void PaintRows(TIEBitmap& b, TInput& in) {
  const std::uint8_t seed = in.Byte();
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < b.Rowlen(); ++x) row[x] = in.Cycled(static_cast<std::size_t>(y * 131 + x) + seed);
  }
  if (b.PixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i)
      b.SetPalette(
          i, TRGB{in.Cycled(static_cast<std::size_t>(i * 3)), in.Cycled(static_cast<std::size_t>(i * 3 + 1)),
                  in.Cycled(static_cast<std::size_t>(i * 3 + 2))});
}

// One operation on a bitmap (loose or lent); raises what the bitmap raises.
// The access mode comes back whatever happens.
std::string BitmapStep(TIEBitmap& b, TInput& in) {
  // Saved so both the normal and the raising path can check that the step restored it.
  const TIEDataAccess access = b.Access();
  // Seven operations, one per remainder.
  const int what = in.Byte() % 7;
  std::string name;
  try {
    switch (what) {
      case 0: {  // new picture
        name = "allocate";
        // One byte in eight with its low three bits clear allows up to 160 pixels, otherwise up to
        // 24; w is drawn completely before h.
        const int w = in.Range(1, (in.Byte() & 7) == 0 ? 160 : 24),
                  h = in.Range(1, (in.Byte() & 7) == 0 ? 160 : 24);
        // A refused allocation must leave the bitmap empty.
        if (b.Allocate(w, h, in.Pick(kFormats))) {
          Check(b.Width() == w && b.Height() == h, "allocate: wrong size");
          PaintRows(b, in);
        } else {
          Check(b.IsEmpty(), "allocate: refused but not empty");
        }
        break;
      }
      case 1: {  // format change with a dither method
        if (b.IsEmpty()) break;
        const TIEPixelFormat from = b.PixelFormat(), to = in.Pick(kFormats);
        const TIEDitherMethod dither = in.Pick(kDithers);
        name = "format " + std::to_string(from) + " to " + std::to_string(to) + " dither " +
               std::to_string(dither);
        const int w = b.Width(), h = b.Height();
        // Colours before the conversion, for the black-and-white and round-trip checks.
        const std::vector<TRGB> before = Colours(b);
        b.SetDefaultDitherMethod(dither);
        b.SetPixelFormat(to);
        // No storage for the new format leaves the bitmap empty and ends the step unchecked.
        if (b.IsEmpty()) break;  // no storage for the new format
        Check(b.Width() == w && b.Height() == h && b.PixelFormat() == to, name + ": wrong geometry");
        // Converting to ie1g must keep pure black and pure white pixels, except from ie32f or
        // ieCIELab.
        if (to == ie1g) {
          const std::vector<TRGB> after = Colours(b);
          for (std::size_t i = 0; i < before.size(); ++i) {
            const TRGB c = before[i];
            if ((c == TRGB{0, 0, 0} || c == TRGB{255, 255, 255}) && from != ie32f && from != ieCIELab)
              Check(after[i] == c, name + ": black or white changed at pixel " + std::to_string(i));
          }
        }
        // The round trip runs on a copy made with the disk whole; a copy left empty passes.
        if (Lossless(from, to)) {
          const TWholeDisk whole;
          TIEBitmap back(b);
          back.SetPixelFormat(from);
          Check(back.IsEmpty() || Colours(back) == before, name + ": the round trip lost colours");
        }
        break;
      }
      case 2: {  // new size, keeping the overlap
        if (b.IsEmpty()) break;
        name = "resize";
        const int w = b.Width(), h = b.Height();
        // New size is 1 to 40 in each direction; the overlap of old and new must keep its colours.
        const int nw = in.Range(1, 40), nh = in.Range(1, 40);
        const std::vector<TRGB> before = Colours(b);
        b.SetWidth(nw);
        b.SetHeight(nh);
        if (b.IsEmpty()) break;
        Check(b.Width() == nw && b.Height() == nh, "resize: wrong size");
        const std::vector<TRGB> after = Colours(b);
        // Index y × width in row order: going from width 10 to 4, pixel (2, 1) is after[6] and
        // before[12].
        for (int y = 0; y < std::min(h, nh); ++y)
          for (int x = 0; x < std::min(w, nw); ++x)
            Check(after[static_cast<std::size_t>(y * nw + x)] == before[static_cast<std::size_t>(y * w + x)],
                  "resize: the overlap changed");
        break;
      }
      case 3: {  // alpha
        if (b.IsEmpty()) break;
        name = "alpha";
        // Setting one alpha value must keep that value and leave the picture's rows as they were.
        const int x = in.Range(0, b.Width() - 1), y = in.Range(0, b.Height() - 1);
        const std::uint8_t v = in.Byte();
        const Bytes before = WholeRows(b);
        b.SetAlpha(x, y, v);
        Check(b.Alpha(x, y) == v, "alpha: value not kept");
        Check(WholeRows(b) == before, "alpha: the picture changed");
        break;
      }
      case 4: {
        name = "remove alpha";
        const Bytes before = WholeRows(b);
        // Runs on empty bitmaps too; afterwards there must be no alpha channel and the rows must
        // not change.
        b.RemoveAlphaChannel(false);
        Check(!b.HasAlphaChannel(false), "remove alpha: still there");
        Check(WholeRows(b) == before, "remove alpha: the picture changed");
        break;
      }
      case 5: {  // paint
        if (b.IsEmpty()) break;
        name = "paint";
        PaintRows(b, in);
        break;
      }
      case 6: {  // fill
        if (b.IsEmpty()) break;
        name = "fill";
        b.Fill(in.Byte());
        break;
      }
    }
  } catch (const EIEException&) {
    // A raising step must still restore the access mode; the exception is passed on so the caller
    // sees the step raised.
    Check(b.Access() == access, "bitmap " + name + " raised and left the access mode changed");
    throw;
  }
  Check(b.Access() == access, "bitmap " + name + " left the access mode changed");
  // The name becomes the run's Step; cases that break early leave the name empty.
  return "bitmap " + name;
}

// ---- the run -----------------------------------------------------------------

constexpr int kLooseBitmaps = 3;

// One input's state: the two lists with their models, three loose bitmaps, and the name of the
// last step, whose being empty means the lists are not checked.
struct TRun {
  TInput& In;
  TList Lists[2];
  TIEBitmap Loose[kLooseBitmaps];
  std::string Step;

  explicit TRun(TInput& Input) : In(Input) {}

  // Now and then a picture that fills a store.
  bool Big() { return (In.Byte() & 7) == 0; }
  // The byte's low bit picks the list.
  TList& PickList() { return Lists[In.Byte() & 1]; }
  // From -1 to size + Extra - 1: one negative index and Extra indices past the last. With 3
  // entries, Extra 1 gives -1..3 and Extra 2 gives -1..4.
  int Index(const TList& l, int Extra = 1) {
    return In.Range(-1, static_cast<int>(l.Model.size()) + Extra - 1);
  }
  TIEBitmap& PickLoose() { return Loose[In.Byte() % kLooseBitmaps]; }
  // True when More entries would take the list past kMaxEntries.
  static bool Full(const TList& l, std::size_t More = 1) { return l.Model.size() + More > kMaxEntries; }

  // The first loan among the entries of both lists, chosen by the input.
  TModelEntry* PickLoan() {
    // Loans are collected over both lists, and one is picked by a byte modulo their number.
    std::vector<TModelEntry*> loans;
    for (TList& l : Lists)
      for (TModelEntry& m : l.Model)
        if (m.Loan) loans.push_back(&m);
    return loans.empty() ? nullptr : loans[In.Byte() % loans.size()];
  }

  // Runs Change; when it raises the model stays as it was, otherwise Apply
  // brings the model along.
  template <typename Change, typename Apply>
  void ListStep(const std::string& Name, Change&& change, Apply&& apply, bool MustRaise = false) {
    // Step names the operation before it runs, so a check failing inside shows it.
    Step = Name;
    bool raised = false;
    try {
      change();
    } catch (const EIEException&) {
      raised = true;
    }
    // A raising step is still checked: the lists must match the unchanged model.
    if (raised) Step += " (raised)";
    // Steps with an index below 0 or an empty rectangle are listed as MustRaise by the callers.
    if (MustRaise) Check(raised, Name + " did not raise");
    if (!raised) apply();
  }

  // What copying an entry gives: a lent entry as its bitmap is now.
  static TEntry Current(const TModelEntry& m) {
    // A lent entry without picture stays without one.
    TEntry e = m.Entry;
    if (m.Loan && m.Entry.Picture) e.Picture = Snapshot(*m.Loan->Bitmap);
    return e;
  }

  std::vector<TModelEntry> Copies(const TList& Source) {
    std::vector<TModelEntry> out;
    // Copies carry no loan: in the receiving list they are new entries.
    for (const TModelEntry& m : Source.Model) out.push_back({Current(m), std::nullopt});
    return out;
  }

  void Insert(TList& l, int Idx, std::vector<TModelEntry> New) {
    // Positions past the end are clamped to the end.
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(Idx), l.Model.size());
    l.Model.insert(l.Model.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(New.begin()),
                   std::make_move_iterator(New.end()));
  }

  static std::vector<TModelEntry> One(std::optional<TPicture> Picture) {
    // The new entry has tag 0.
    std::vector<TModelEntry> v(1);
    v[0].Entry.Picture = std::move(Picture);
    return v;
  }

  // Replaces the picture of entry idx (a replaced picture's loan ends).
  static void Replace(TList& l, int idx, TPicture Picture) {
    // An index out of range leaves the model as it was.
    if (idx < 0 || idx >= static_cast<int>(l.Model.size())) return;
    TModelEntry& m = l.Model[static_cast<std::size_t>(idx)];
    m.Entry.Picture = std::move(Picture);
    // The entry now holds a new picture, so its lent bitmap no longer stands for it.
    m.Loan.reset();
  }

  // A raising format or size means no DIB and no step; otherwise pixels come from the cycled input
  // and each palette entry from three bytes with the fourth 0.
  bool MakeDib(TBitmap& dib) {
    constexpr TPixelFormat kDibFormats[] = {pf1bit, pf8bit, pf24bit, pf32bit};
    try {
      dib.SetPixelFormat(In.Pick(kDibFormats));
      const int w = In.Range(1, 30), h = In.Range(1, 30);  // in this order under every compiler
      dib.SetSize(w, h);
    } catch (const EIEException&) {
      return false;
    }
    const std::uint8_t seed = In.Byte();
    for (int y = 0; y < dib.Height(); ++y)
      for (std::int64_t x = 0; x < dib.BytesPerScanline(); ++x)
        dib.ScanLine(y)[x] = In.Cycled(static_cast<std::size_t>(y * 97 + x + seed));
    // Braced initialisation evaluates the three reads left to right.
    for (TRGBQuad& q : dib.ColorTable()) q = TRGBQuad{In.Byte(), In.Byte(), In.Byte(), 0};
    return true;
  }

  void Run() {
    // Kinds 18 and 19 both reach the default case.
    const int kind = In.Byte() % 20;
    // The list is picked before any kind-specific byte is read, so the order of reads stays fixed.
    TList& l = PickList();
    const char* const forms[] = {"bitmap", "rectangle", "dib", "blank", "list"};
    switch (kind) {
      case 0:
      case 1: {  // append or insert from each source
        const bool append = kind == 0;
        // Append always uses the end; insert draws from -1 to two past the last entry.
        const int idx = append ? static_cast<int>(l.Model.size()) : Index(l, 2);
        const int form = In.Byte() % 5;
        const std::string name =
            std::string(append ? "append " : "insert ") + forms[form] + " at " + std::to_string(idx);
        if (form == 0) {
          TIEBitmap& b = PickLoose();
          // Nothing to insert or no room: Step stays empty and the lists are not checked.
          if (b.IsEmpty() || Full(l)) return;
          // The expected picture is taken before the list sees the bitmap.
          const TPicture p = Snapshot(b);
          ListStep(
              name, [&] { append ? l.List.AppendImage(b) : l.List.InsertImage(idx, b); },
              [&] { Insert(l, idx, One(p)); }, idx < 0);
        } else if (form == 1) {
          TIEBitmap& b = PickLoose();
          if (b.IsEmpty() || Full(l)) return;
          // Braced initialisation draws Left, Top, Right and Bottom in that order; the ranges
          // reach 2 beyond the bitmap on either side.
          const TRect r{In.Range(-2, b.Width()), In.Range(-2, b.Height()), In.Range(-2, b.Width() + 2),
                        In.Range(-2, b.Height() + 2)};
          const std::optional<TPicture> p = Crop(Snapshot(b), r);
          // A rectangle missing the bitmap must make the list raise.
          const bool empty = !p;
          ListStep(
              name, [&] { append ? l.List.AppendImage(b, r) : l.List.InsertImage(idx, b, r); },
              [&] { Insert(l, idx, One(p)); }, idx < 0 || empty);
        } else if (form == 2) {
          TBitmap dib;
          if (!MakeDib(dib) || Full(l)) return;
          TIEBitmap copy;
          {
            const TWholeDisk whole;
            // The expected picture is the DIB converted with the disk whole.
            copy.AssignEx(dib);
          }
          // A DIB that converts to nothing is not tried.
          if (copy.IsEmpty()) return;
          const TPicture p = Snapshot(copy);
          ListStep(
              name, [&] { append ? l.List.AppendImage(dib) : l.List.InsertImage(idx, dib); },
              [&] { Insert(l, idx, One(p)); }, idx < 0);
        } else if (form == 3) {
          if (Full(l)) return;
          // w and Big's byte are drawn before h and its byte.
          const int w = In.Range(1, Big() ? 160 : 24), h = In.Range(1, Big() ? 160 : 24);
          const TIEPixelFormat f = In.Pick(kFormats);
          const TPicture p = BlackPicture(w, h, f);
          ListStep(
              name, [&] { append ? l.List.AppendImage(w, h, f) : l.List.InsertImage(idx, w, h, f); },
              [&] { Insert(l, idx, One(p)); }, idx < 0);
        } else {
          TList& source = PickList();
          // The room check counts the source's entries, which may be l itself.
          if (Full(l, source.Model.size())) return;
          // Copies are taken before the change, so inserting a list into itself inserts its
          // earlier entries.
          const std::vector<TModelEntry> copies = Copies(source);
          ListStep(
              name + (&source == &l ? " (itself)" : ""),
              [&] { append ? l.List.AppendImage(source.List) : l.List.InsertImage(idx, source.List); },
              [&] { Insert(l, idx, copies); }, idx < 0);
        }
        return;
      }
      case 2: {  // an entry without picture
        if (Full(l)) return;
        // An entry without picture may be inserted from -1 to two past the last entry.
        const int idx = Index(l, 2);
        ListStep(
            "insert empty at " + std::to_string(idx), [&] { l.List.InsertImage(idx); },
            [&] { Insert(l, idx, One(std::nullopt)); }, idx < 0);
        return;
      }
      case 3: {  // set from each source
        const int idx = Index(l);
        const bool valid = idx >= 0 && idx < static_cast<int>(l.Model.size());
        // Form 5 sets an entry from a bitmap another entry has lent.
        const int form = In.Byte() % 6;
        const std::string name =
            std::string("set ") + (form == 5 ? "lent" : forms[form]) + " at " + std::to_string(idx);
        if (form == 0 || form == 5) {
          TIEBitmap* b = &PickLoose();
          if (form == 5) {
            TModelEntry* loan = PickLoan();
            if (loan == nullptr) return;
            b = loan->Loan->Bitmap;
          }
          if (b->IsEmpty()) return;
          const TPicture p = Snapshot(*b);
          // An invalid index may raise or not; without a raise Replace leaves the model unchanged.
          ListStep(
              name, [&] { l.List.SetImage(idx, *b); }, [&] { Replace(l, idx, p); });
        } else if (form == 1) {
          TIEBitmap& b = PickLoose();
          if (b.IsEmpty()) return;
          const TRect r{In.Range(-2, b.Width()), In.Range(-2, b.Height()), In.Range(-2, b.Width() + 2),
                        In.Range(-2, b.Height() + 2)};
          const std::optional<TPicture> p = Crop(Snapshot(b), r);
          ListStep(
              name, [&] { l.List.SetImage(idx, b, r); },
              [&] {
                if (p) Replace(l, idx, *p);
              },
              valid && !p);
        } else if (form == 2) {
          TBitmap dib;
          if (!MakeDib(dib)) return;
          TIEBitmap copy;
          {
            const TWholeDisk whole;
            copy.AssignEx(dib);
          }
          if (copy.IsEmpty()) return;
          const TPicture p = Snapshot(copy);
          ListStep(
              name, [&] { l.List.SetImage(idx, dib); }, [&] { Replace(l, idx, p); });
        } else if (form == 3) {
          const int w = In.Range(1, Big() ? 160 : 24), h = In.Range(1, Big() ? 160 : 24);
          const TIEPixelFormat f = In.Pick(kFormats);
          const TPicture p = BlackPicture(w, h, f);
          ListStep(
              name, [&] { l.List.SetImage(idx, w, h, f); }, [&] { Replace(l, idx, p); });
        } else {
          TList& source = PickList();
          const int from = Index(source);
          const bool validFrom = from >= 0 && from < static_cast<int>(source.Model.size());
          const TModelEntry* m = validFrom ? &source.Model[static_cast<std::size_t>(from)] : nullptr;
          // Setting an entry from itself leaves the model as it is.
          const bool same = &source == &l && from == idx;
          // The source is taken as it reads now, a lent entry by its bitmap; an invalid source
          // gives none.
          const std::optional<TPicture> p = m ? Current(*m).Picture : std::nullopt;
          ListStep(
              name + " from " + std::to_string(from) + (&source == &l ? " of itself" : ""),
              [&] { l.List.SetImage(idx, source.List, from); },
              [&] {
                if (p && !same) Replace(l, idx, *p);
              },
              valid && (!p && !same));
        }
        return;
      }
      case 4: {
        const int idx = Index(l);
        ListStep(
            "delete " + std::to_string(idx), [&] { l.List.DeleteImage(idx); },
            [&] {
              // Deleting an invalid index changes nothing in the model.
              if (idx >= 0 && idx < static_cast<int>(l.Model.size())) l.Model.erase(l.Model.begin() + idx);
            });
        return;
      }
      case 5: {
        const int idx = Index(l), dest = Index(l, 2);
        ListStep(
            "move " + std::to_string(idx) + " to " + std::to_string(dest),
            [&] { l.List.MoveImage(idx, dest); },
            [&] {
              const int n = static_cast<int>(l.Model.size());
              // A negative destination, an invalid source or moving onto itself changes nothing.
              if (idx < 0 || idx >= n || dest < 0 || dest == idx) return;
              TModelEntry m = std::move(l.Model[static_cast<std::size_t>(idx)]);
              l.Model.erase(l.Model.begin() + idx);
              // The destination is clamped to the last index after removal: with 4 entries, moving
              // 1 to 5 ends at index 3.
              l.Model.insert(l.Model.begin() + std::min(dest, n - 1), std::move(m));
            });
        return;
      }
      case 6: {
        const int a = Index(l), b = Index(l);
        ListStep(
            "exchange " + std::to_string(a) + " and " + std::to_string(b), [&] { l.List.SwapImages(a, b); },
            [&] {
              const int n = static_cast<int>(l.Model.size());
              // Swapping involving an invalid index changes nothing in the model.
              if (a >= 0 && a < n && b >= 0 && b < n)
                std::swap(l.Model[static_cast<std::size_t>(a)], l.Model[static_cast<std::size_t>(b)]);
            });
        return;
      }
      case 7:
        ListStep(
            "clear", [&] { l.List.Clear(); }, [&] { l.Model.clear(); });
        return;
      case 8: {  // lend
        const int idx = Index(l);
        Step = "lend " + std::to_string(idx);
        const bool valid = idx >= 0 && idx < static_cast<int>(l.Model.size());
        TIEBitmap* lent = nullptr;
        try {
          // A raising GetTIEBitmap ends the step with the model unchanged.
          lent = l.List.GetTIEBitmap(idx);
        } catch (const EIEException&) {
          return;
        }
        // An invalid index or an entry without picture must lend nothing.
        if (!valid || !l.Model[static_cast<std::size_t>(idx)].Entry.Picture) {
          Check(lent == nullptr, Step + ": a bitmap for an invalid index or an entry without picture");
          return;
        }
        // A valid picture entry may still lend nothing; that is accepted.
        if (lent == nullptr) return;  // the block could not be mapped
        TModelEntry& m = l.Model[static_cast<std::size_t>(idx)];
        // A second borrowing must give the same pointer and counts one more.
        if (m.Loan) {
          Check(m.Loan->Bitmap == lent, Step + ": a second borrowing lent another bitmap");
          ++m.Loan->Count;
        } else {
          m.Loan = TLoan{lent, 1};
          // A first borrowing must show the stored picture exactly.
          const TPicture got = Snapshot(*lent);
          Check(got == *m.Entry.Picture, Step + ": the lent bitmap is " + Describe(got) + ", expected " +
                                             Describe(*m.Entry.Picture) + " (or its pixels differ)");
        }
        return;
      }
      case 9: {  // release
        const int idx = Index(l);
        const bool save = In.Flag();
        Step = std::string("release ") + (save ? "with changes " : "") + std::to_string(idx);
        const bool valid = idx >= 0 && idx < static_cast<int>(l.Model.size());
        TModelEntry* m = valid ? &l.Model[static_cast<std::size_t>(idx)] : nullptr;
        std::optional<TPicture> p;
        // With changes, the lent bitmap is snapshotted before the release to become the stored
        // picture.
        if (m && m->Loan && save) {
          p = Snapshot(*m->Loan->Bitmap);
          // Step is already set, so the lists are still checked after the skipped release.
          if (p->Width == 0) return;  // an emptied bitmap is not put back
        }
        bool raised = false;
        try {
          l.List.ReleaseBitmap(idx, save);
        } catch (const EIEException&) {
          raised = true;
        }
        // A successful release stores the snapshot if one was taken, and the loan ends when its
        // count reaches 0.
        if (m && m->Loan && !raised) {
          if (p) m->Entry.Picture = p;
          if (--m->Loan->Count == 0) m->Loan.reset();
        } else if (m && m->Loan) {
          // A release that raised changed nothing: the bitmap stays lent.
        } else {
          // Releasing an entry that is not lent, or an invalid index, must not raise.
          Check(!raised, Step + ": releasing what was not lent raised");
        }
        return;
      }
      case 10: {  // change a lent bitmap
        TModelEntry* m = PickLoan();
        if (m == nullptr) return;
        try {
          // When BitmapStep raises, Step stays empty and the lists are not checked after this
          // step.
          Step = "lent " + BitmapStep(*m->Loan->Bitmap, In);
        } catch (const EIEException&) {
        }
        return;
      }
      case 11: {  // change a loose bitmap
        try {
          Step = BitmapStep(PickLoose(), In);
        } catch (const EIEException&) {
        }
        return;
      }
      case 12: {  // copy out into a loose bitmap
        const int idx = Index(l);
        TIEBitmap& b = PickLoose();
        const bool valid = idx >= 0 && idx < static_cast<int>(l.Model.size());
        Step = "copy out " + std::to_string(idx);
        try {
          l.List.CopyToIEBitmap(idx, b);
        } catch (const EIEException&) {
          // The bitmap's storage may have failed half-way: what it holds is
          // not checked, the list is.
          return;
        }
        // A copy that succeeded must come from a valid entry with a picture.
        Check(valid && l.Model[static_cast<std::size_t>(idx)].Entry.Picture.has_value(),
              Step + ": an invalid index or an entry without picture did not raise");
        const TModelEntry& m = l.Model[static_cast<std::size_t>(idx)];
        // A lent entry is expected as its bitmap is now.
        const TPicture want = m.Loan ? Snapshot(*m.Loan->Bitmap) : *m.Entry.Picture;
        Check(Snapshot(b) == want, Step + ": the copy differs");
        return;
      }
      case 13: {
        // A mapping limit of 1 or 100; the model does not change.
        const int size = In.Flag() ? 1 : 100;
        Step = "mapping limit " + std::to_string(size);
        l.List.SetImageCacheSize(size);
        return;
      }
      case 14: {  // save as TIFF into memory
        Step = "save";
        TIEMultiIO io;
        // The save reads l's list in place; nothing in the model changes.
        io.SetIEMBitmap(&l.List);
        TMemoryStream out;
        try {
          io.SaveToStreamTIFF(out);
        } catch (const EIEException&) {
          return;
        }
        // An aborted save or an empty list leaves nothing to check.
        if (io.Aborting() || l.Model.empty()) return;
        // A completed save means every entry had a picture.
        for (const TModelEntry& m : l.Model)
          Check(m.Entry.Picture.has_value(), "save: an entry without picture was saved");
        TLibtiffMessages messages;
        TMemoryTIFF tif(out.Data(), "r");
        Check(static_cast<bool>(tif), "save: libtiff cannot open the file: " + messages.First());
        // libtiff must find one directory per entry and each page at its entry's size.
        Check(TIFFNumberOfDirectories(tif.get()) == l.Model.size(), "save: wrong page count");
        for (std::size_t i = 0; i < l.Model.size(); ++i) {
          std::uint32_t w = 0, h = 0;
          TIFFSetDirectory(tif.get(), static_cast<tdir_t>(i));
          TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
          TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
          const TPicture want = *Current(l.Model[i]).Picture;
          Check(static_cast<int>(w) == want.Width && static_cast<int>(h) == want.Height,
                "save: page " + std::to_string(i) + " is " + std::to_string(w) + "x" + std::to_string(h) +
                    ", expected " + Describe(want));
        }
        return;
      }
      case 15: {  // the disk
        // -1 appears twice, so no limit comes up two times in seven; the other rooms run from 16
        // KiB to 512 KiB.
        constexpr std::int64_t kRooms[] = {-1, -1, 16 << 10, 64 << 10, 256 << 10, 300 << 10, 512 << 10};
        gDisk.Capacity = In.Pick(kRooms);
        gDisk.Sparse = In.Flag();
        gDisk.NoMemory = In.Flag();
        Step = "disk " + std::to_string(gDisk.Capacity) + (gDisk.Sparse ? " sparse" : "") +
               (gDisk.NoMemory ? ", no memory" : "");
        return;
      }
      case 16: {
        const int idx = Index(l);
        const int tag = In.Byte();
        Step = "tag " + std::to_string(idx);
        // The tag is set at any index; the model follows only for valid ones.
        l.List.SetImageTag(idx, tag);
        if (idx >= 0 && idx < static_cast<int>(l.Model.size()))
          l.Model[static_cast<std::size_t>(idx)].Entry.Tag = tag;
        return;
      }
      case 17: {  // the whole list from another
        TList& source = PickList();
        // Assigning a list to itself is skipped.
        if (&source == &l) return;
        const std::vector<TModelEntry> copies = Copies(source);
        // The list is replaced by copies of the source, so any loans in the model end.
        ListStep(
            "assign", [&] { l.List.Assign(source.List); }, [&] { l.Model = copies; });
        return;
      }
      default: {  // a loose bitmap from an entry's lent bitmap, and back
        TModelEntry* m = PickLoan();
        if (m == nullptr) return;
        TIEBitmap& b = PickLoose();
        Step = "loose from lent";
        try {
          // Copies a lent bitmap into a loose one; a raise is ignored, and Step is set so the
          // lists are checked.
          b.Assign(*m->Loan->Bitmap);
        } catch (const EIEException&) {
        }
        return;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  // Bitmaps of more than 16 KiB go to a file, so they meet the disk too.
  GlobalSettings()->SetDefMinFileSize(16 << 10);
  // gDisk outlives each input, so every input starts with no limit and memory available.
  gDisk = TDisk{};
  // Every store made during the run is a TDiskStream, whatever name it is asked for.
  const TIEScopedFileStoreFactory disk(
      [](const std::string&) -> std::unique_ptr<TStream> { return std::make_unique<TDiskStream>(); });
  TIEBitmapAllocators allocators = TIEBitmapAllocators::Default();
  // Both allocators refuse every request while NoMemory is set and the disk is on; TWholeDisk
  // lifts the refusal for model building and checks.
  allocators.Block = [](TIEMemoryAllocator Allocator, std::uint64_t Bytes) -> void* {
    return gDisk.On && gDisk.NoMemory ? nullptr : TIEBitmapAllocators::Default().Block(Allocator, Bytes);
  };
  allocators.Fragment = [](std::uint64_t Bytes) -> void* {
    return gDisk.On && gDisk.NoMemory ? nullptr : TIEBitmapAllocators::Default().Fragment(Bytes);
  };
  const TIEScopedBitmapAllocators memory(std::move(allocators));
  // LIST_SEQUENCES_TRACE=1 prints the steps of a replayed input.
  static const bool trace = std::getenv("LIST_SEQUENCES_TRACE") != nullptr;
  TInput in(Data, Size);
  {
    TRun run(in);
    // At most 24 steps, fewer when the input runs out first.
    for (int step = 0; step < 24 && !in.Done(); ++step) {
      run.Run();
      // Steps that did nothing leave Step empty and are not checked.
      if (run.Step.empty()) continue;
      if (trace) std::fprintf(stderr, "step %d: %s\n", step, run.Step.c_str());
      CheckList(run.Lists[0], "list 0", run.Step);
      CheckList(run.Lists[1], "list 1", run.Step);
      run.Step.clear();
    }
    // The disk is made whole before the run, and with it the lists, is destroyed at the end of
    // this block.
    gDisk.On = false;  // the lists go with the disk whole
  }
  return 0;
}
