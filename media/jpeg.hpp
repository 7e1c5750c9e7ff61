#pragma once
// Thin TurboJPEG layer: per-thread coder handles and output buffer, strided sources and
// destinations so rectangles are coded in place without copies. Errors are the library's text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace tarnwick::media::jpeg {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Baseline JPEG (4:2:0) of packed 8-bit RGB rows that start `pitch` bytes apart. A large picture
// is coded in pieces on several cores, with a restart marker after every row of 16 × 16 blocks:
// the same pixels as one pass, about 0.05 % larger.
base::Result<base::Bytes, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t pitch,
                                                  int quality);

// The picture size from the header, without decoding any pixels.
base::Result<Size, std::string> read_size(base::ByteView jpeg);

// Decodes to packed RGB rows at `dst`, `pitch` bytes apart. The picture must be exactly
// width × height (checked from the header before any pixel is written). Warnings of the decoder
// (truncated or corrupt data) count as failures. A large file with a restart marker after every
// block row (what encode_rgb writes) is decoded in pieces on several cores, to the same pixels.
base::Result<void, std::string> decode_rgb_into(base::ByteView jpeg, std::uint8_t* dst,
                                                std::uint32_t width, std::uint32_t height,
                                                std::size_t pitch);

// A picture kept as a baseline JPEG with restart markers that cut every row of 16 × 16 blocks into
// segments of a few blocks (or not at all, when the row's blocks have no divisor from 4 to 8), so
// that the segments a change touches are re-coded alone and spliced in. Coded with the tables, DCT
// and sampling of encode_rgb, so it decodes to the same pixels as encode_rgb's file of the
// picture; a splice gives the same bytes as coding the whole new picture again.
class BandedJpeg {
 public:
  // Codes a whole picture.
  base::Result<void, std::string> encode(const std::uint8_t* rgb, std::uint32_t width,
                                         std::uint32_t height, std::size_t pitch, int quality);
  // Re-codes the pixels [x0, x1) × [y0, y1) (widened to whole segments and block rows) of a
  // picture of the last encoded size and quality, `rgb` pointing at its first row. On an error
  // nothing is kept.
  base::Result<void, std::string> update(const std::uint8_t* rgb, std::uint32_t x0,
                                         std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                                         std::size_t pitch);
  // The JPEG file; empty when nothing is kept.
  base::Bytes file() const;
  bool holds(std::uint32_t width, std::uint32_t height, int quality) const {
    return !header_.empty() && width == width_ && height == height_ && quality == quality_;
  }
  void clear();

  static constexpr std::uint32_t kRowHeight = 16;

 private:
  base::Bytes header_;              // up to the end of the scan header
  std::vector<base::Bytes> parts_;  // coded data of each segment, row-major, without the markers
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int quality_ = 0;
  std::uint32_t segment_ = 0;  // blocks per segment
};

}  // namespace tarnwick::media::jpeg
