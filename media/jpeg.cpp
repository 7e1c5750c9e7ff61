#include "media/jpeg.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// After <cstdio>: jpeglib.h needs FILE.
#include <jpeglib.h>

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

// libjpeg reports errors through a callback that must not return.
struct JumpingErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jump_on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JumpingErrors*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void ignore_message(j_common_ptr) {}

// Codes with a restart marker after every block row, the settings otherwise those TurboJPEG uses
// for encode_rgb (4:2:0, standard tables, its DCT choice by quality). Only plain objects live in
// this frame, which longjmp leaves. On success *out is a malloc'd file of *size bytes.
bool code_restart_rows(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                       std::size_t pitch, int quality, unsigned char** out, unsigned long* size,
                       char* error) {
  jpeg_compress_struct cinfo;
  JumpingErrors err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jump_on_error;
  err.mgr.output_message = ignore_message;
  *out = nullptr;
  *size = 0;
  if (setjmp(err.jump)) {
    std::memcpy(error, err.text, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.restart_in_rows = 1;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[BandedJpeg::kRowHeight];
  while (cinfo.next_scanline < height) {
    const std::uint32_t n = std::min(BandedJpeg::kRowHeight, height - cinfo.next_scanline);
    for (std::uint32_t i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline + i} * pitch);
    }
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// A file of code_restart_rows cut into its header (through the scan header) and the coded data
// of each block row.
bool split_restart_rows(const unsigned char* p, std::size_t n, base::Bytes* header,
                        std::vector<base::Bytes>* rows) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  std::size_t i = 2;
  for (;;) {
    if (i + 4 > n || p[i] != 0xFF) return false;
    const std::uint8_t marker = p[i + 1];
    const std::size_t end = i + 2 + ((std::size_t{p[i + 2]} << 8) | p[i + 3]);
    if (end > n) return false;
    i = end;
    if (marker == 0xDA) break;
  }
  if (header) header->assign(p, p + i);
  // Coded data stuffs every 0xFF with a 0x00, so any other byte after 0xFF is a marker.
  std::size_t start = i;
  while (i + 1 < n) {
    if (p[i] != 0xFF || p[i + 1] == 0x00) {
      i += p[i] == 0xFF ? 2 : 1;
      continue;
    }
    const std::uint8_t marker = p[i + 1];
    if (marker < 0xD0 || marker > 0xD9) return false;
    rows->emplace_back(p + start, p + i);
    if (marker == 0xD9) return true;
    i += 2;
    start = i;
  }
  return false;
}

std::uint32_t block_rows(std::uint32_t height) {
  return (height + BandedJpeg::kRowHeight - 1) / BandedJpeg::kRowHeight;
}

// Codes and splits; rows->size() is checked against the picture's block rows.
base::Result<void, std::string> code_rows(const std::uint8_t* rgb, std::uint32_t width,
                                          std::uint32_t height, std::size_t pitch, int quality,
                                          base::Bytes* header, std::vector<base::Bytes>* rows) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return std::unexpected(fmt::format("picture size not codable: {}x{}", width, height));
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char error[JMSG_LENGTH_MAX] = {};
  if (!code_restart_rows(rgb, width, height, pitch, quality, &out, &size, error)) {
    std::free(out);
    return std::unexpected(std::string(error));
  }
  const bool split = split_restart_rows(out, size, header, rows);
  std::free(out);
  if (!split || rows->size() != block_rows(height)) {
    return std::unexpected(std::string("unexpected JPEG coder output"));
  }
  return {};
}

}  // namespace

base::Result<void, std::string> BandedJpeg::encode(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height, std::size_t pitch,
                                                   int quality) {
  clear();
  base::Bytes header;
  std::vector<base::Bytes> rows;
  rows.reserve(block_rows(height));
  if (auto ok = code_rows(rgb, width, height, pitch, quality, &header, &rows); !ok) return ok;
  header_ = std::move(header);
  rows_ = std::move(rows);
  width_ = width;
  height_ = height;
  quality_ = quality;
  return {};
}

base::Result<void, std::string> BandedJpeg::update(const std::uint8_t* rgb, std::uint32_t y0,
                                                   std::uint32_t y1, std::size_t pitch) {
  if (header_.empty() || y0 >= y1 || y1 > height_) {
    clear();
    return std::unexpected(std::string("no coded picture for these rows"));
  }
  const std::uint32_t first = y0 / kRowHeight;
  const std::uint32_t top = first * kRowHeight;
  const std::uint32_t bottom = std::min(height_, block_rows(y1) * kRowHeight);
  std::vector<base::Bytes> band;
  band.reserve(block_rows(bottom - top));
  // The band starts on a block row, so its rows are coded as in the whole picture.
  if (auto ok = code_rows(rgb + std::size_t{top} * pitch, width_, bottom - top, pitch, quality_,
                          nullptr, &band);
      !ok) {
    clear();
    return ok;
  }
  for (std::size_t k = 0; k < band.size(); ++k) rows_[first + k] = std::move(band[k]);
  return {};
}

base::Bytes BandedJpeg::file() const {
  if (header_.empty()) return {};
  std::size_t size = header_.size() + 2;
  for (const auto& r : rows_) size += r.size() + 2;
  base::Bytes out;
  out.reserve(size);
  out.insert(out.end(), header_.begin(), header_.end());
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    out.insert(out.end(), rows_[k].begin(), rows_[k].end());
    if (k + 1 < rows_.size()) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + k % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

void BandedJpeg::clear() {
  header_.clear();
  rows_.clear();
  width_ = height_ = 0;
  quality_ = 0;
}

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
