#include "media/jpeg.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

// After <cstdio>: jpeglib.h needs FILE.
#include <jpeglib.h>

#include "media/pieces.hpp"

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

Handle& decompressor_handle() {
  thread_local Handle h(tjInitDecompress());
  return h;
}

tjhandle decompressor() { return decompressor_handle().h; }

// A handle that failed, or read a header-only stream, can keep that state and refuse the next,
// good file (one bad frame from a peer would stop every later keyframe on this thread): a fresh
// one after every failure.
void renew_decompressor() {
  Handle& h = decompressor_handle();
  if (h.h) tjDestroy(h.h);
  h.h = tjInitDecompress();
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

// Codes with a restart marker after every block row (or after every `segment` blocks of 16 × 16
// pixels, 0: whole rows), the settings otherwise those TurboJPEG uses for encode_rgb (4:2:0,
// standard tables, its DCT choice by quality). Only plain objects live in this frame, which
// longjmp leaves. On success *out is a malloc'd file of *size bytes.
bool code_restart_rows(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                       std::size_t pitch, int quality, std::uint32_t segment, unsigned char** out,
                       unsigned long* size, char* error) {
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
  if (segment == 0) {
    cinfo.restart_in_rows = 1;
  } else {
    cinfo.restart_in_rows = 0;
    cinfo.restart_interval = segment;
  }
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
    if (marker != 0xD9 && marker != 0xD0 + rows->size() % 8) return false;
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

// Blocks (16 × 16 pixels) in one block row.
std::uint32_t block_columns(std::uint32_t width) {
  return (width + BandedJpeg::kRowHeight - 1) / BandedJpeg::kRowHeight;
}

// Codes and splits; rows->size() is checked against the picture's block rows (times the
// segments of each, with `segment` blocks per restart interval).
base::Result<void, std::string> code_rows(const std::uint8_t* rgb, std::uint32_t width,
                                          std::uint32_t height, std::size_t pitch, int quality,
                                          std::uint32_t segment, base::Bytes* header,
                                          std::vector<base::Bytes>* rows) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return std::unexpected(fmt::format("picture size not codable: {}x{}", width, height));
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char error[JMSG_LENGTH_MAX] = {};
  if (!code_restart_rows(rgb, width, height, pitch, quality, segment, &out, &size, error)) {
    std::free(out);
    return std::unexpected(std::string(error));
  }
  const bool split = split_restart_rows(out, size, header, rows);
  std::free(out);
  const std::uint32_t per_row =
      segment == 0 ? 1 : (block_columns(width) + segment - 1) / segment;
  if (!split || rows->size() != std::size_t{block_rows(height)} * per_row) {
    return std::unexpected(std::string("unexpected JPEG coder output"));
  }
  return {};
}

// Pictures at least this tall and this large are coded and decoded in pieces of block rows.
constexpr std::uint32_t kPieceMinHeight = 128;
constexpr std::uint64_t kPieceMinPixels = 512 * 512;
constexpr std::uint32_t kPieces = 8;

bool worth_pieces(std::uint32_t width, std::uint32_t height) {
  return height >= kPieceMinHeight && std::uint64_t{width} * height >= kPieceMinPixels;
}

// Where the 16-bit picture height of a frame header (SOF0 or SOF1) is, or 0.
std::size_t sof_height_at(const base::Bytes& header) {
  std::size_t i = 2;
  while (i + 4 <= header.size() && header[i] == 0xFF) {
    const std::uint8_t marker = header[i + 1];
    const std::size_t len = (std::size_t{header[i + 2]} << 8) | header[i + 3];
    if ((marker == 0xC0 || marker == 0xC1) && len >= 8 && i + 2 + len <= header.size()) {
      return i + 5;
    }
    i += 2 + len;
  }
  return 0;
}

// code_rows on several cores: pieces of whole block rows coded alone (each starts its DC
// prediction afresh, as after a restart marker), so their rows equal the single pass's.
base::Result<void, std::string> code_rows_in_pieces(const std::uint8_t* rgb, std::uint32_t width,
                                                    std::uint32_t height, std::size_t pitch,
                                                    int quality, std::uint32_t segment,
                                                    base::Bytes* header,
                                                    std::vector<base::Bytes>* rows) {
  const std::uint32_t total = block_rows(height);
  if (!worth_pieces(width, height) || total < 2) {
    return code_rows(rgb, width, height, pitch, quality, segment, header, rows);
  }
  const std::uint32_t pieces = std::min(kPieces, total);
  const std::uint32_t per = (total + pieces - 1) / pieces;
  const std::uint32_t count = (total + per - 1) / per;
  std::vector<std::vector<base::Bytes>> coded(count);
  std::vector<base::Result<void, std::string>> results(count);
  base::Bytes first_header;
  const std::function<void(std::size_t)> piece = [&](std::size_t k) {
    const std::uint32_t top = static_cast<std::uint32_t>(k) * per * BandedJpeg::kRowHeight;
    const std::uint32_t bottom = std::min(height, top + per * BandedJpeg::kRowHeight);
    coded[k].reserve(per);
    try {
      results[k] = code_rows(rgb + std::size_t{top} * pitch, width, bottom - top, pitch, quality,
                             segment, k == 0 && header ? &first_header : nullptr, &coded[k]);
    } catch (const std::bad_alloc&) {
      results[k] = std::unexpected(std::string("out of memory"));
    }
  };
  run_in_pieces(count, piece);
  for (const auto& r : results) {
    if (!r) return r;
  }
  if (header) {
    const std::size_t at = sof_height_at(first_header);
    if (at == 0) return std::unexpected(std::string("unexpected JPEG coder output"));
    first_header[at] = static_cast<std::uint8_t>(height >> 8);
    first_header[at + 1] = static_cast<std::uint8_t>(height);
    *header = std::move(first_header);
  }
  for (auto& c : coded) {
    for (auto& r : c) rows->push_back(std::move(r));
  }
  return {};
}

// Header, rows with restart markers between them, end of image.
base::Bytes join_rows(const base::Bytes& header, const base::Bytes* rows, std::size_t n) {
  std::size_t size = header.size() + 2;
  for (std::size_t k = 0; k < n; ++k) size += rows[k].size() + 2;
  base::Bytes out;
  out.reserve(size);
  out.insert(out.end(), header.begin(), header.end());
  for (std::size_t k = 0; k < n; ++k) {
    out.insert(out.end(), rows[k].begin(), rows[k].end());
    if (k + 1 < n) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + k % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

base::Bytes join_rows(const base::Bytes& header, const std::vector<base::Bytes>& rows) {
  return join_rows(header, rows.data(), rows.size());
}

// A sequential Huffman-coded file with a restart marker after every row of blocks (as
// code_rows writes them), cut into its header and the coded data of each block row.
struct RestartRows {
  base::Bytes header;
  std::vector<base::Bytes> rows;
  std::uint32_t row_height = 0;  // pixel rows per block row
};

std::optional<RestartRows> restart_rows_of(base::ByteView jpeg, std::uint32_t width,
                                           std::uint32_t height) {
  RestartRows out;
  if (!split_restart_rows(jpeg.data(), jpeg.size(), &out.header, &out.rows)) return std::nullopt;
  const base::Bytes& h = out.header;
  std::uint32_t restart = 0, hmax = 0, vmax = 0;
  int frames = 0;
  for (std::size_t i = 2; i + 4 <= h.size() && h[i] == 0xFF;) {
    const std::uint8_t marker = h[i + 1];
    const std::size_t len = (std::size_t{h[i + 2]} << 8) | h[i + 3];
    if (len < 2 || i + 2 + len > h.size()) return std::nullopt;
    const std::uint8_t* body = h.data() + i + 4;
    if (marker == 0xDD && len == 4) restart = (std::uint32_t{body[0]} << 8) | body[1];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (marker != 0xC0 && marker != 0xC1) return std::nullopt;  // progressive, lossless, ...
      // Three interleaved components: a one-component scan has 8 × 8 units whatever it declares.
      if (len != 8 + 3 * 3 || body[5] != 3) return std::nullopt;
      for (std::size_t c = 0; c < body[5]; ++c) {
        hmax = std::max<std::uint32_t>(hmax, body[7 + c * 3] >> 4);
        vmax = std::max<std::uint32_t>(vmax, body[7 + c * 3] & 0x0F);
      }
      ++frames;
    }
    i += 2 + len;
  }
  if (frames != 1 || hmax == 0 || vmax == 0 || hmax > 4 || vmax > 4) return std::nullopt;
  out.row_height = 8 * vmax;
  const std::uint32_t columns = (width + 8 * hmax - 1) / (8 * hmax);
  if (restart != columns || out.rows.size() != (height + out.row_height - 1) / out.row_height) {
    return std::nullopt;
  }
  return out;
}

void stop_on_warning(j_common_ptr c, int level) {
  if (level < 0) jump_on_error(c);
}

// Decodes a file of `height` pixel rows; rows [keep_from, keep_to) go to dst + (y + dst_top) *
// pitch, the others are decoded into `junk` (one row) and dropped. Warnings count as failures.
// Only plain objects live in this frame, which longjmp leaves.
bool decode_rows(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                 std::uint32_t height, std::uint8_t* dst, std::size_t pitch,
                 std::uint32_t keep_from, std::uint32_t keep_to, std::uint32_t dst_top,
                 std::uint8_t* junk, char* error) {
  jpeg_decompress_struct cinfo;
  JumpingErrors err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jump_on_error;
  err.mgr.emit_message = stop_on_warning;
  err.mgr.output_message = ignore_message;
  if (setjmp(err.jump)) {
    std::memcpy(error, err.text, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width != width || cinfo.image_height != height || cinfo.num_components != 3) {
    std::snprintf(error, JMSG_LENGTH_MAX, "unexpected JPEG piece");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_RGB;
  jpeg_start_decompress(&cinfo);
  JSAMPROW rows[BandedJpeg::kRowHeight];
  while (cinfo.output_scanline < height) {
    const std::uint32_t y0 = cinfo.output_scanline;
    const std::uint32_t n = std::min(BandedJpeg::kRowHeight, height - y0);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t y = y0 + i;
      rows[i] = y >= keep_from && y < keep_to ? dst + std::size_t{y + dst_top} * pitch : junk;
    }
    if (jpeg_read_scanlines(&cinfo, rows, n) == 0) {
      std::snprintf(error, JMSG_LENGTH_MAX, "JPEG piece ended early");
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Decodes pieces of block rows on several cores, straight into dst. Each piece is decoded with
// one more block row above and below, whose pixels are dropped: the decoder's chroma upsampling
// looks at the neighbouring rows, so only this way is every kept row decoded exactly as in one
// pass.
base::Result<void, std::string> decode_in_pieces(RestartRows& file, std::uint8_t* dst,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::size_t pitch) {
  const std::uint32_t total = static_cast<std::uint32_t>(file.rows.size());
  const std::uint32_t pieces = std::min(kPieces, total);
  const std::uint32_t per = (total + pieces - 1) / pieces;
  const std::uint32_t count = (total + per - 1) / per;
  const std::size_t at = sof_height_at(file.header);
  if (at == 0) return std::unexpected(std::string("JPEG frame header not found"));
  std::vector<std::string> errors(count);
  const std::function<void(std::size_t)> piece = [&](std::size_t k) {
    const std::uint32_t first = static_cast<std::uint32_t>(k) * per;
    const std::uint32_t last = std::min(total, first + per);
    const std::uint32_t from = first == 0 ? 0 : first - 1;
    const std::uint32_t to = std::min(total, last + 1);
    const std::uint32_t y_from = from * file.row_height;
    const std::uint32_t y_to = std::min(height, to * file.row_height);
    try {
      base::Bytes header = file.header;
      header[at] = static_cast<std::uint8_t>((y_to - y_from) >> 8);
      header[at + 1] = static_cast<std::uint8_t>(y_to - y_from);
      const base::Bytes mini = join_rows(header, file.rows.data() + from, to - from);
      const std::uint32_t keep_from = first * file.row_height;
      const std::uint32_t keep_to = std::min(height, last * file.row_height);
      thread_local base::Bytes junk;
      junk.resize(std::size_t{width} * 3);
      char error[JMSG_LENGTH_MAX] = {};
      if (!decode_rows(mini.data(), mini.size(), width, y_to - y_from, dst, pitch,
                       keep_from - y_from, keep_to - y_from, y_from, junk.data(), error)) {
        errors[k] = error;
      }
    } catch (const std::bad_alloc&) {
      errors[k] = "out of memory";
    }
  };
  run_in_pieces(count, piece);
  for (const auto& e : errors) {
    if (!e.empty()) return std::unexpected(e);
  }
  return {};
}

}  // namespace

base::Result<void, std::string> BandedJpeg::encode(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height, std::size_t pitch,
                                                   int quality) {
  clear();
  // Segments of a few blocks, as many in every block row: a small change is re-coded in its
  // segments alone rather than across the whole width. Whole rows when the row's blocks have no
  // such divisor.
  const std::uint32_t columns = block_columns(width);
  std::uint32_t segment = columns;
  for (std::uint32_t d = 8; d >= 4; --d) {
    if (columns % d == 0) {
      segment = d;
      break;
    }
  }
  base::Bytes header;
  std::vector<base::Bytes> parts;
  parts.reserve(std::size_t{block_rows(height)} * (columns / segment));
  if (auto ok = code_rows_in_pieces(rgb, width, height, pitch, quality, segment, &header, &parts);
      !ok) {
    return ok;
  }
  header_ = std::move(header);
  parts_ = std::move(parts);
  width_ = width;
  height_ = height;
  quality_ = quality;
  segment_ = segment;
  return {};
}

base::Result<void, std::string> BandedJpeg::update(const std::uint8_t* rgb, std::uint32_t x0,
                                                   std::uint32_t y0, std::uint32_t x1,
                                                   std::uint32_t y1, std::size_t pitch) {
  if (header_.empty() || y0 >= y1 || y1 > height_ || x0 >= x1 || x1 > width_) {
    clear();
    return std::unexpected(std::string("no coded picture for these pixels"));
  }
  const std::uint32_t per_row = block_columns(width_) / segment_;
  const std::uint32_t segment_width = segment_ * kRowHeight;
  const std::uint32_t s0 = x0 / segment_width;
  const std::uint32_t s1 = std::min(per_row, (x1 + segment_width - 1) / segment_width);
  const std::uint32_t left = s0 * segment_width;
  const std::uint32_t right = std::min(width_, s1 * segment_width);
  const std::uint32_t first = y0 / kRowHeight;
  const std::uint32_t top = first * kRowHeight;
  const std::uint32_t bottom = std::min(height_, block_rows(y1) * kRowHeight);
  std::vector<base::Bytes> band;
  band.reserve(std::size_t{block_rows(bottom - top)} * (s1 - s0));
  // The band starts on a block row and a segment, so its segments are coded as in the whole
  // picture (each starts its DC prediction afresh, and 2 × 2 chroma averaging never crosses one).
  if (auto ok = code_rows_in_pieces(rgb + std::size_t{top} * pitch + std::size_t{left} * 3,
                                    right - left, bottom - top, pitch, quality_, segment_, nullptr,
                                    &band);
      !ok) {
    clear();
    return ok;
  }
  const std::uint32_t n = s1 - s0;
  for (std::size_t k = 0; k < band.size(); ++k) {
    parts_[(first + k / n) * std::size_t{per_row} + s0 + k % n] = std::move(band[k]);
  }
  return {};
}

base::Bytes BandedJpeg::file() const {
  if (header_.empty()) return {};
  return join_rows(header_, parts_);
}

void BandedJpeg::clear() {
  header_.clear();
  parts_.clear();
  width_ = height_ = 0;
  segment_ = 0;
  quality_ = 0;
}

base::Result<base::Bytes, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t pitch,
                                                  int quality) {
  if (worth_pieces(width, height) && width <= JPEG_MAX_DIMENSION && height <= JPEG_MAX_DIMENSION) {
    base::Bytes header;
    std::vector<base::Bytes> rows;
    rows.reserve(block_rows(height));
    if (auto ok = code_rows_in_pieces(rgb, width, height, pitch, quality, 0, &header, &rows);
        !ok) {
      return std::unexpected(ok.error());
    }
    return join_rows(header, rows);
  }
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
    std::string error = error_text(h);
    renew_decompressor();
    return std::unexpected(std::move(error));
  }
  if (w <= 0 || hgt <= 0) {
    renew_decompressor();
    return std::unexpected(std::string("JPEG has no pixels"));
  }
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
  if (!fits_int(pitch) || !fits_int(std::size_t{width} * 3)) {
    return std::unexpected(std::string("picture too large"));
  }
  if (worth_pieces(width, height)) {
    if (auto rows = restart_rows_of(jpeg, width, height)) {
      return decode_in_pieces(*rows, dst, width, height, pitch);
    }
  }
  tjhandle h = decompressor();
  if (tjDecompress2(h, jpeg.data(), jpeg.size(), dst, static_cast<int>(width),
                    static_cast<int>(pitch), static_cast<int>(height), TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    std::string error = error_text(h);
    renew_decompressor();
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace tarnwick::media::jpeg
