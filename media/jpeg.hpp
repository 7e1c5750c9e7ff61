#pragma once
// Thin TurboJPEG layer: per-thread coder handles and output buffer, strided sources and
// destinations so rectangles are coded in place without copies. Errors are the library's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace tarnwick::media::jpeg {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Baseline JPEG (4:2:0) of packed 8-bit RGB rows that start `pitch` bytes apart.
base::Result<base::Bytes, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t pitch,
                                                  int quality);

// The picture size from the header, without decoding any pixels.
base::Result<Size, std::string> read_size(base::ByteView jpeg);

// Decodes to packed RGB rows at `dst`, `pitch` bytes apart. The picture must be exactly
// width × height (checked from the header before any pixel is written). Warnings of the decoder
// (truncated or corrupt data) count as failures.
base::Result<void, std::string> decode_rgb_into(base::ByteView jpeg, std::uint8_t* dst,
                                                std::uint32_t width, std::uint32_t height,
                                                std::size_t pitch);

}  // namespace tarnwick::media::jpeg
