/*
 * Reads a grey Portable FloatMap from a named file into a 32-bit float bitmap, and tests a file's
 * first two bytes for the PFM magic. The header is parsed with stream extraction and checked
 * before the bitmap is made. Each row is then read whole, byte-swapped when the file's order
 * differs from the machine's, and copied into its scan line from the bottom of the picture up.
 */
#include "pfm_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <imaging/image/bitmap.h>
#include "pnm_reader.h"

namespace ie::convert {

bool IsPFMFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  return in && magic[0] == 'P' && (magic[1] == 'f' || magic[1] == 'F');
}

std::unique_ptr<TIEBitmap> ReadPFM(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EImageInputError(FileName + ": cannot open the file");
  std::string magic;
  long long w = 0, h = 0;
  double scale = 0;
  in >> magic >> w >> h >> scale;
  if (!in || (magic != "Pf" && magic != "PF")) throw EImageInputError(FileName + ": not a PFM file");
  if (magic == "PF") throw EImageInputError(FileName + ": colour PFM is not supported (only grey \"Pf\")");
  if (w <= 0 || h <= 0 || w > PNMMaxDimension || h > PNMMaxDimension || scale == 0)
    throw EImageInputError(FileName + ": malformed PFM header");
  // Only one byte is dropped, so a header ending in two white-space bytes would shift all the
  // pixel data by one byte.
  in.get();  // the single whitespace byte before the data
  const bool little = scale < 0;
  // Example: scale -1.0 read on a little-endian machine gives little = true, so no swap; +1.0
  // there swaps every sample.
  const bool swap = little != (std::endian::native == std::endian::little);
  auto bitmap = std::make_unique<TIEBitmap>(static_cast<int>(w), static_cast<int>(h), ie32f);
  if (bitmap->IsEmpty()) throw EImageInputError(FileName + ": no storage for the image");
  std::vector<char> row(static_cast<std::size_t>(w) * 4);
  // y counts down from h - 1, so the first row in the file lands in the last scan line.
  for (long long y = h - 1; y >= 0; --y) {  // bottom row first
    in.read(row.data(), static_cast<std::streamsize>(row.size()));
    if (!in) throw EImageInputError(FileName + ": data shorter than the header says");
    if (swap)
      for (std::size_t i = 0; i < row.size(); i += 4) {
        // Reverses the four bytes of one float: swapping 0 with 3 and 1 with 2 turns ABCD into
        // DCBA.
        std::swap(row[i], row[i + 3]);
        std::swap(row[i + 1], row[i + 2]);
      }
    std::memcpy(bitmap->ScanLine(static_cast<int>(y)), row.data(), row.size());
  }
  return bitmap;
}

}  // namespace ie::convert
