// Reading grey Portable FloatMap images into 32-bit float bitmaps.
#pragma once

#include <memory>
#include <string>

namespace ie {
class TIEBitmap;
}  // namespace ie

namespace ie::convert {

/// True when the file starts with a PFM magic number ("Pf" or "PF").
bool IsPFMFile(const std::string& FileName);

/// Reads a grey PFM ("Pf") into ie32f: rows are stored bottom to top, the
/// scale's sign gives the byte order (negative: little-endian). Throws
/// EImageInputError for colour PFM ("PF", which has no float colour format
/// here), a malformed header, short data or missing storage.
std::unique_ptr<TIEBitmap> ReadPFM(const std::string& FileName);

}  // namespace ie::convert
