// What ieconvert carries from an input page to its output page besides the
// pixels: the orientation (applied or kept), resolution and the EXIF, XMP
// and IPTC blocks, read from the raw forms the inputs hold them in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ie {
class TIEBitmap;
class TIOParams;
}  // namespace ie

namespace ie::convert {

/// The orientation (1..8) of IFD0 of a TIFF-structured EXIF block; 1 when
/// it has none or the block cannot be read.
int ExifOrientation(std::span<const std::uint8_t> Exif);
/// Sets the orientation of IFD0 in place, where the block has the tag;
/// false when it has none.
bool SetExifOrientation(std::vector<std::uint8_t>& Exif, int Orientation);
/// X and Y resolution of IFD0 in pixels per inch (unit 2 inch, 3 cm); false
/// when the block has none.
bool ExifResolution(std::span<const std::uint8_t> Exif, double& DpiX, double& DpiY);
/// The EXIF fields of IFD0, its EXIF IFD and GPS IFD that the TIFF writer
/// has a place for, into Params (EXIF_HasEXIFData set when any was found).
void ExifToParams(std::span<const std::uint8_t> Exif, TIOParams& Params);

/// The tiff:Orientation of an XMP packet (attribute or element form); 1
/// when it has none.
int XmpOrientation(const std::string& Xmp);
/// Sets tiff:Orientation where the packet has it.
void SetXmpOrientation(std::string& Xmp, int Orientation);

/// The IPTC records (resource 0x0404) of a Photoshop image resource block
/// (JPEG APP13 after "Photoshop 3.0\0"); empty when it has none.
std::vector<std::uint8_t> IptcFromPhotoshop(std::span<const std::uint8_t> Resources);
/// A Photoshop image resource block holding IPTC records (for JPEG APP13).
std::vector<std::uint8_t> PhotoshopFromIptc(std::span<const std::uint8_t> Iptc);

/// The picture of Page as it is meant to be seen: Orientation (EXIF/TIFF
/// 1..8) applied, alpha channel included. Null when Orientation is 1 or out
/// of range (nothing to do); throws std::bad_alloc when storage fails.
std::unique_ptr<TIEBitmap> Oriented(TIEBitmap& Page, int Orientation);

}  // namespace ie::convert
