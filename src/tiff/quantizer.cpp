/*
 * Reduces 24-bit colours to a palette of 2 to 256 entries and maps each colour to a palette index.
 * The constructor scans the rows once and picks one of three modes. It builds a grey ramp when
 * every pixel has equal channels. It builds an exact palette when the image holds no more distinct
 * colours than the palette size. Otherwise it runs a median cut over a 32×32×32 grid of colour
 * cells. RGB2Index then answers per colour by grey level, by exact lookup, or by a lazily filled
 * per-cell cache, and it keeps the last answer, so it is not const.
 */
#include "tiff/detail/quantizer.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace ie {

namespace {

constexpr int kCellBits = 5;
// Each channel keeps its top 5 bits, giving 32 levels per channel and 32768 cells in all.
constexpr int kCells = 1 << (3 * kCellBits);

// Red takes the highest 5 bits of the cell number and blue the lowest; e.g. (255, 0, 8) gives (31
// << 10) | (0 << 5) | 1 = 31745.
int CellOf(int r, int g, int b) {
  return ((r >> (8 - kCellBits)) << (2 * kCellBits)) | ((g >> (8 - kCellBits)) << kCellBits) |
         (b >> (8 - kCellBits));
}

// Red lands in bits 16–23 and blue in the low byte, the same layout RGB2Index reads from its Color
// argument.
std::uint32_t Pack(TRGB c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; }

// Reverses Pack: the low byte goes to TRGB's first member, the order MedianCut also uses when it
// lists the blue sum first.
TRGB Unpack(std::uint32_t c) {
  return TRGB{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
              static_cast<std::uint8_t>(c >> 16)};
}

// Level i of an NCol-step ramp from 0 to 255, rounded to nearest; for NCol = 4 it gives 0, 85,
// 170, 255. NCol must be at least 2.
int RampLevel(int i, int NCol) { return (i * 255 + (NCol - 1) / 2) / (NCol - 1); }

// An axis-aligned range of cells and the number of pixels that fall in it.
struct TBox {
  std::array<int, 3> Lo;  // inclusive cell coordinates per channel (r, g, b)
  std::array<int, 3> Hi;
  std::uint64_t Count = 0;
};

}  // namespace

TIEQuantizer::TIEQuantizer(int Width, int Height, const TRowReader& Rows, int NCol) {
  NCol = std::clamp(NCol, 2, 256);
  bool grey = true;
  bool exact = true;
  std::unordered_set<std::uint32_t> colours;
  // Scanning stops once the image is known to be neither grey nor within NCol colours; the test is
  // per row, so a started row is always finished.
  for (int y = 0; y < Height && (grey || exact); ++y) {
    const TRGB* row = Rows(y);
    // No packed colour uses the top byte, so the first pixel of each row is always counted, and a
    // run of one colour is inserted once.
    std::uint32_t last = 0xFFFFFFFF;
    for (int x = 0; x < Width; ++x) {
      const TRGB c = row[x];
      if (grey && (c.r != c.g || c.g != c.b)) grey = false;
      const std::uint32_t v = Pack(c);
      if (exact && v != last) {
        colours.insert(v);
        last = v;
        // More than NCol distinct colours means an exact palette cannot hold them all.
        if (colours.size() > static_cast<std::size_t>(NCol)) exact = false;
      }
    }
  }
  // Grey wins even when there are more grey levels than NCol; RGB2Index then maps them onto the
  // ramp.
  if (grey) {
    BuildGreyRamp(NCol);
    return;
  }
  if (exact) {
    // Palette order is by packed value, red most significant; entries past the colour count stay
    // black.
    std::vector<std::uint32_t> sorted(colours.begin(), colours.end());
    std::sort(sorted.begin(), sorted.end());
    fPalette.assign(static_cast<std::size_t>(NCol), TRGB{0, 0, 0});
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      fPalette[i] = Unpack(sorted[i]);
      fExactIndex.emplace(sorted[i], static_cast<int>(i));
    }
    fExact = true;
    return;
  }
  MedianCut(Width, Height, Rows, NCol);
}

TIEQuantizer TIEQuantizer::FromPalette(std::span<const TRGB> Palette, int NCol) {
  TIEQuantizer q;
  NCol = std::clamp(NCol, 2, 256);
  q.fPalette.assign(static_cast<std::size_t>(NCol), TRGB{0, 0, 0});
  // Entries missing from Palette stay black; entries past NCol are dropped.
  std::copy_n(Palette.begin(), std::min<std::size_t>(Palette.size(), q.fPalette.size()), q.fPalette.begin());
  // The palette counts as grey only when every entry equals the ramp BuildGreyRamp would make, so
  // RGB2Index can use arithmetic instead of lookup.
  q.fGrey = true;
  for (int i = 0; i < NCol; ++i) {
    const auto v = static_cast<std::uint8_t>(RampLevel(i, NCol));
    if (q.fPalette[static_cast<std::size_t>(i)] != TRGB{v, v, v}) q.fGrey = false;
  }
  // Walking down lets the lowest index win when a colour appears twice in the palette.
  for (int i = NCol - 1; i >= 0; --i) q.fExactIndex[Pack(q.fPalette[static_cast<std::size_t>(i)])] = i;
  q.fExact = true;
  return q;
}

TIEQuantizer TIEQuantizer::GreyRamp(int NCol) {
  TIEQuantizer q;
  q.BuildGreyRamp(std::clamp(NCol, 2, 256));
  return q;
}

void TIEQuantizer::BuildGreyRamp(int NCol) {
  fGrey = true;
  fPalette.resize(static_cast<std::size_t>(NCol));
  for (int i = 0; i < NCol; ++i) {
    const auto v = static_cast<std::uint8_t>(RampLevel(i, NCol));
    fPalette[static_cast<std::size_t>(i)] = TRGB{v, v, v};
  }
}

void TIEQuantizer::MedianCut(int Width, int Height, const TRowReader& Rows, int NCol) {
  // Per-cell pixel counts and channel sums in r, g, b order, filled in one pass over the image.
  std::vector<std::uint32_t> count(kCells, 0);
  std::vector<std::array<std::uint64_t, 3>> sum(kCells, {0, 0, 0});
  for (int y = 0; y < Height; ++y) {
    const TRGB* row = Rows(y);
    for (int x = 0; x < Width; ++x) {
      const TRGB c = row[x];
      const int cell = CellOf(c.r, c.g, c.b);
      ++count[static_cast<std::size_t>(cell)];
      auto& s = sum[static_cast<std::size_t>(cell)];
      s[0] += c.r;
      s[1] += c.g;
      s[2] += c.b;
    }
  }
  const auto cellAt = [](int r, int g, int b) { return (r << (2 * kCellBits)) | (g << kCellBits) | b; };
  // Recounts a box's pixels and tightens its bounds to the occupied cells; an empty box keeps its
  // bounds and gets Count 0.
  const auto population = [&](TBox& box) {
    box.Count = 0;
    std::array<int, 3> lo = {255, 255, 255}, hi = {0, 0, 0};
    for (int r = box.Lo[0]; r <= box.Hi[0]; ++r)
      for (int g = box.Lo[1]; g <= box.Hi[1]; ++g)
        for (int b = box.Lo[2]; b <= box.Hi[2]; ++b) {
          const std::uint32_t n = count[static_cast<std::size_t>(cellAt(r, g, b))];
          if (!n) continue;
          box.Count += n;
          const std::array<int, 3> p = {r, g, b};
          for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
          }
        }
    if (box.Count) box.Lo = lo, box.Hi = hi;  // shrink to the occupied cells
  };
  constexpr int kTop = (1 << kCellBits) - 1;
  std::vector<TBox> boxes{TBox{{0, 0, 0}, {kTop, kTop, kTop}, 0}};
  population(boxes[0]);
  while (static_cast<int>(boxes.size()) < NCol) {
    // Split the box with the most pixels × widest side among splittable ones.
    int best = -1;
    std::uint64_t bestScore = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const TBox& b = boxes[i];
      const int side = std::max({b.Hi[0] - b.Lo[0], b.Hi[1] - b.Lo[1], b.Hi[2] - b.Lo[2]});
      // Scoring by count × longest side favours large, spread-out boxes; a single-cell box (side
      // 0) is never split.
      const std::uint64_t score = b.Count * static_cast<std::uint64_t>(side);
      if (side > 0 && score > bestScore) best = static_cast<int>(i), bestScore = score;
    }
    // No splittable box is left, e.g. fewer occupied cells than NCol, so fewer boxes than NCol
    // remain.
    if (best < 0) break;
    TBox box = boxes[static_cast<std::size_t>(best)];
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (box.Hi[k] - box.Lo[k] > box.Hi[axis] - box.Lo[axis]) axis = k;
    // Weighted median along the axis.
    std::vector<std::uint64_t> plane(static_cast<std::size_t>(kTop + 1), 0);
    for (int r = box.Lo[0]; r <= box.Hi[0]; ++r)
      for (int g = box.Lo[1]; g <= box.Hi[1]; ++g)
        for (int b = box.Lo[2]; b <= box.Hi[2]; ++b) {
          const std::array<int, 3> p = {r, g, b};
          plane[static_cast<std::size_t>(p[axis])] += count[static_cast<std::size_t>(cellAt(r, g, b))];
        }
    std::uint64_t acc = 0;
    int cut = box.Lo[axis];
    // The cut stops at Hi − 1, so the right half always keeps at least one plane; planes 4, 1, 5
    // with Count 10 give acc 4 then 5, so the cut falls after the second plane.
    for (int v = box.Lo[axis]; v < box.Hi[axis]; ++v) {
      acc += plane[static_cast<std::size_t>(v)];
      cut = v;
      if (acc * 2 >= box.Count) break;
    }
    TBox left = box, right = box;
    left.Hi[axis] = cut;
    right.Lo[axis] = cut + 1;
    population(left);
    population(right);
    boxes[static_cast<std::size_t>(best)] = left;
    boxes.push_back(right);
  }
  // Boxes fill the palette in order; when there are fewer boxes than NCol, the remaining entries
  // stay black.
  fPalette.assign(static_cast<std::size_t>(NCol), TRGB{0, 0, 0});
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    std::array<std::uint64_t, 3> s = {0, 0, 0};
    const TBox& box = boxes[i];
    for (int r = box.Lo[0]; r <= box.Hi[0]; ++r)
      for (int g = box.Lo[1]; g <= box.Hi[1]; ++g)
        for (int b = box.Lo[2]; b <= box.Hi[2]; ++b)
          for (int k = 0; k < 3; ++k)
            s[static_cast<std::size_t>(k)] +=
                sum[static_cast<std::size_t>(cellAt(r, g, b))][static_cast<std::size_t>(k)];
    // Guards a box with Count 0, such as the single box of an image with no pixels, which then
    // gets black.
    const std::uint64_t n = std::max<std::uint64_t>(box.Count, 1);
    fPalette[i] =
        TRGB{static_cast<std::uint8_t>((s[2] + n / 2) / n), static_cast<std::uint8_t>((s[1] + n / 2) / n),
             static_cast<std::uint8_t>((s[0] + n / 2) / n)};
  }
  // Each cell's representative is the truncated mean of its pixels, or the cell's centre if none
  // fell in it; RGB2Index maps this, not the exact colour, to a palette entry.
  fCellMean.resize(kCells);
  for (int c = 0; c < kCells; ++c) {
    const std::uint32_t n = count[static_cast<std::size_t>(c)];
    const auto& s = sum[static_cast<std::size_t>(c)];
    constexpr int kHalf = 1 << (7 - kCellBits);
    const auto centre = [&](int shift) {
      // Centre of a cell coordinate: coordinate 10 gives (10 << 3) + 4 = 84.
      return static_cast<std::uint8_t>((((c >> shift) & kTop) << (8 - kCellBits)) + kHalf);
    };
    fCellMean[static_cast<std::size_t>(c)] =
        n ? TRGB{static_cast<std::uint8_t>(s[2] / n), static_cast<std::uint8_t>(s[1] / n),
                 static_cast<std::uint8_t>(s[0] / n)}
          : TRGB{centre(0), centre(kCellBits), centre(2 * kCellBits)};
  }
  // −1 marks a cell whose nearest entry is not yet computed; RGB2Index fills it on first use.
  fCellIndex.assign(kCells, -1);
}

// Linear search by weighted squared distance; ties go to the lowest index. The largest possible
// distance, 9 × 255², stays far below the start value.
int TIEQuantizer::Nearest(int r, int g, int b) const {
  int best = 0;
  int bestDist = 1 << 30;
  for (std::size_t i = 0; i < fPalette.size(); ++i) {
    const TRGB p = fPalette[i];
    const int dr = p.r - r, dg = p.g - g, db = p.b - b;
    const int d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;  // rough perceptual weights
    if (d < bestDist) bestDist = d, best = static_cast<int>(i);
  }
  return best;
}

int TIEQuantizer::RGB2Index(std::uint32_t Color) {
  // One-entry cache: a run of the same colour skips every lookup.
  if (Color == fLastColor) return fLastIndex;
  const int r = static_cast<int>((Color >> 16) & 0xFF), g = static_cast<int>((Color >> 8) & 0xFF),
            b = static_cast<int>(Color & 0xFF);
  int index = 0;
  if (fGrey) {
    const int n = ColorCount();
    // The luma weights 77/150/29 sum to 256, so white gives (255·256 + 128) >> 8 = 255, which maps
    // to index n − 1; the scaling lands on the nearest ramp step.
    const int grey = (r * 77 + g * 150 + b * 29 + 128) >> 8;
    index = (grey * (n - 1) + 127) / 255;
  } else if (fExact) {
    // Only the low 24 bits are keys; a colour absent from the table falls back to a full search.
    const auto it = fExactIndex.find(Color & 0xFFFFFF);
    index = it != fExactIndex.end() ? it->second : Nearest(r, g, b);
  } else {
    // The cached index is per cell, so all colours in one cell share one palette entry.
    std::int16_t& cached = fCellIndex[static_cast<std::size_t>(CellOf(r, g, b))];
    if (cached < 0) {
      const TRGB m = fCellMean[static_cast<std::size_t>(CellOf(r, g, b))];
      cached = static_cast<std::int16_t>(Nearest(m.r, m.g, m.b));
    }
    index = cached;
  }
  fLastColor = Color;
  fLastIndex = index;
  return index;
}

}  // namespace ie
