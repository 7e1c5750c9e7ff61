#include "media/jpeg.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <limits>

namespace tarnwick::media::jpeg {
namespace {

struct Handle {
  explicit Handle(tjhandle h) : h(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) tjDestroy(h);
  }
  tjhandle h;
};

// TurboJPEG reuses (and grows) this buffer between frames; the result is copied out, which is
// small next to the coding work.
struct OutBuffer {
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() {
    if (data) tjFree(data);
  }
  unsigned char* data = nullptr;
  unsigned long capacity = 0;  // a lower bound after TurboJPEG grew the buffer
};

tjhandle compressor() {
  thread_local Handle h(tjInitCompress());
  return h.h;
}

tjhandle decompressor() {
  thread_local Handle h(tjInitDecompress());
  return h.h;
}

std::string error_text(tjhandle h) {
  return h ? std::string(tjGetErrorStr2(h)) : std::string("TurboJPEG initialisation failed");
}

bool fits_int(std::size_t v) {
  return v <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

base::Result<base::Bytes, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t pitch,
                                                  int quality) {
  tjhandle h = compressor();
  if (!h) return std::unexpected(error_text(h));
  if (!fits_int(width) || !fits_int(height) || !fits_int(pitch)) {
    return std::unexpected(fmt::format("picture too large: {}x{}", width, height));
  }
  thread_local OutBuffer out;
  unsigned char* before = out.data;
  unsigned long size = out.capacity;
  int rc =
      tjCompress2(h, rgb, static_cast<int>(width), static_cast<int>(pitch),
                  static_cast<int>(height), TJPF_RGB, &out.data, &size, TJSAMP_420, quality, 0);
  if (out.data != before) out.capacity = size;
  if (rc != 0) return std::unexpected(error_text(h));
  base::Bytes jpeg;
  jpeg.reserve(std::max<std::size_t>(std::size_t{width} * height / 8, size));
  jpeg.assign(out.data, out.data + size);
  return jpeg;
}

base::Result<Size, std::string> read_size(base::ByteView jpeg) {
  tjhandle h = decompressor();
  if (!h) return std::unexpected(error_text(h));
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) {
    return std::unexpected(std::string("empty JPEG data"));
  }
  int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &subsamp, &colorspace) != 0) {
    return std::unexpected(error_text(h));
  }
  if (w <= 0 || hgt <= 0) return std::unexpected(std::string("JPEG has no pixels"));
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hgt)};
}

base::Result<void, std::string> decode_rgb_into(base::ByteView jpeg, std::uint8_t* dst,
                                                std::uint32_t width, std::uint32_t height,
                                                std::size_t pitch) {
  auto size = read_size(jpeg);
  if (!size) return std::unexpected(size.error());
  if (size->width != width || size->height != height) {
    return std::unexpected(
        fmt::format("JPEG is {}x{}, expected {}x{}", size->width, size->height, width, height));
  }
  if (!fits_int(pitch)) return std::unexpected(std::string("picture too large"));
  tjhandle h = decompressor();
  if (tjDecompress2(h, jpeg.data(), jpeg.size(), dst, static_cast<int>(width),
                    static_cast<int>(pitch), static_cast<int>(height), TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    return std::unexpected(error_text(h));
  }
  return {};
}

}  // namespace tarnwick::media::jpeg
