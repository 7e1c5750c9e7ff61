/*
 * Turns screen pictures into packed RGB, either from pixels a source hands over in memory or, when
 * none arrive, from a JPEG written by an external capture command. capture_live_rgb converts a
 * whole image per call, while LiveCapturer keeps its last picture and redoes just the tiles that
 * changed when the new image follows directly on the one it holds. Both go through the same
 * sampling and row conversion, so a patched picture matches a fully converted one. Large pictures
 * are split into bands for several cores, which works because no two bands write the same rows.
 * The rest encodes JPEG, draws a test picture, hashes frames and picks capture settings from link
 * quality.
 */
#include "media/capture.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "media/codec.hpp"
#include "media/jpeg.hpp"
#include "media/pieces.hpp"

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace tarnwick::media::live_capture {
namespace {

namespace fs = std::filesystem;
using protocol::QualityPreset;

// The capture tool's picture is bounded so a broken tool cannot make us allocate without limit.
constexpr std::uint32_t kMaxToolDimension = 16384;
// Checked before the file is read, since the read buffer is sized from the file's length.
constexpr std::uintmax_t kMaxToolFileBytes = 256u * 1024 * 1024;

std::atomic<std::uint64_t> g_tool_file_counter{0};

// Halves go up (2.5 gives 3), zero and negatives give 0, and the cap keeps the cast inside 32
// bits.
std::uint32_t round_half_away(double v) {
  return v <= 0 ? 0 : static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0));
}

// Clears the lowest bit, so 767 becomes 766. It also turns 1 into 0, which is why callers keep
// heights at 2 or more.
std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

// A private folder for one run of the capture tool, removed with everything in it.
class PrivateFolder {
 public:
  static std::optional<PrivateFolder> create(const fs::path& root, std::error_code& ec) {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string, and
    // tmpl holds the real folder name afterwards.
    std::string tmpl = (root / "tarnwick-cap-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {  // mode 0700
      ec = {errno, std::generic_category()};
      return std::nullopt;
    }
    return PrivateFolder(fs::path(tmpl));
  }
  // Emptying the moved-from path is essential: create returns through a temporary, and its
  // destructor would otherwise delete the folder while the caller still uses it.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Scales by blending the four source pixels around each output pixel's centre. Going from 4
// columns to 2, sx is 2: output column 0 lands at 0.5 * 2 - 0.5 = 0.5 and averages source columns
// 0 and 1, and column 1 lands at 2.5 and averages 2 and 3. The source must be at least one pixel
// each way, because width - 1 and height - 1 are unsigned.
RgbFrame resize_bilinear(const RgbFrame& src, std::uint32_t out_w, std::uint32_t out_h) {
  RgbFrame out{out_w, out_h, base::Bytes(std::size_t{out_w} * out_h * 3)};
  const double sx = double(src.width) / out_w, sy = double(src.height) / out_h;
  for (std::uint32_t j = 0; j < out_h; ++j) {
    double fy = std::clamp((j + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
    auto y0 = static_cast<std::uint32_t>(fy);
    // On the last row y1 equals y0, so the blend reads that row twice instead of going past the
    // picture.
    std::uint32_t y1 = std::min(y0 + 1, src.height - 1);
    double wy = fy - y0;
    for (std::uint32_t i = 0; i < out_w; ++i) {
      double fx = std::clamp((i + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
      auto x0 = static_cast<std::uint32_t>(fx);
      std::uint32_t x1 = std::min(x0 + 1, src.width - 1);
      double wx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        auto px = [&](std::uint32_t x, std::uint32_t y) {
          return double(src.rgb[(std::size_t{y} * src.width + x) * 3 + c]);
        };
        double top = px(x0, y0) * (1 - wx) + px(x1, y0) * wx;
        double bottom = px(x0, y1) * (1 - wx) + px(x1, y1) * wx;
        // The weights of each blend add up to 1, so the result stays between 0 and 255 and the
        // cast loses nothing but the fraction.
        out.rgb[(std::size_t{j} * out_w + i) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

// Runs the capture command into a private folder, then reads, checks, decodes and, if needed,
// shrinks the JPEG. The steps go from cheap to costly: file size before reading, picture size
// before allocating pixels. The folder object lives until the function returns, so the picture
// file is removed on the error paths too.
MediaResult<LiveRgbFrame> capture_with_tool(ScreenSource& source, const CaptureToolConfig& tool,
                                            std::uint32_t display_id, std::uint32_t max_width) {
  // Select the display on the tool's command line: a picture of the main display must never be
  // passed off as the one that was asked for.
  auto displays = source.enumerate_displays();
  // Id 0 means the primary display. If the list has no primary, index stays empty, no -D is passed
  // and the command chooses the display itself; an unknown non-zero id is an error instead.
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (display_id == 0 ? displays[i].is_primary : displays[i].id == display_id) index = i;
  }
  if (display_id != 0 && !index) {
    return std::unexpected(MediaError::capture(fmt::format("display {} not found", display_id)));
  }
  if (tool.command.empty()) {
    return std::unexpected(
        MediaError::capture("screencapture launch failed: no capture command configured"));
  }

  std::error_code ec;
  fs::path root = tool.temp_root.empty() ? fs::temp_directory_path(ec) : tool.temp_root;
  // When finding the temp directory already failed, no folder is created and ec keeps the first
  // error for the message below.
  auto folder = ec ? std::nullopt : PrivateFolder::create(root, ec);
  if (!folder) {
    return std::unexpected(
        MediaError::capture("screencapture launch failed: temporary folder: " + ec.message()));
  }
  fs::path out = folder->path() / fmt::format("tarnwick-cap-{}-{}.jpg", ::getpid(),
                                              g_tool_file_counter.fetch_add(1));

  base::CommandSpec spec;
  spec.program = tool.command;
  spec.args = {"-x", "-t", "jpg"};
  if (index) {
    spec.args.push_back("-D");
    // The command counts displays from 1, so list entry 2 becomes "-D 3". The order of
    // enumerate_displays therefore has to agree with the command's numbering.
    spec.args.push_back(std::to_string(*index + 1));
  }
  spec.args.push_back(out.string());
  spec.env = source.tool_environment();
  spec.timeout = tool.timeout;
  spec.max_output_bytes = 64 * 1024;
  base::ProcessCommandRunner process_runner;
  base::CommandRunner& runner = tool.runner ? *tool.runner : process_runner;
  auto ran = runner.run(spec);
  if (!ran) {
    if (ran.error().kind() == base::CommandError::Kind::timed_out) {
      return std::unexpected(MediaError::capture("screencapture " + ran.error().message()));
    }
    return std::unexpected(
        MediaError::capture("screencapture launch failed: " + ran.error().message()));
  }
  if (!ran->success()) {
    return std::unexpected(MediaError::capture("screencapture exited with non-zero status"));
  }

  // A missing file shows up here as ec, which covers a command that reports success without
  // writing a picture. The same ec then carries the size and read errors to the single return
  // below.
  auto size = fs::file_size(out, ec);
  if (!ec && size > kMaxToolFileBytes) ec = std::make_error_code(std::errc::file_too_large);
  base::Bytes data;
  if (!ec) {
    std::ifstream in(out, std::ios::binary);
    data.resize(size);
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size))) {
      ec = std::make_error_code(std::errc::io_error);
    }
  }
  if (ec) return std::unexpected(MediaError::capture("read screencapture output: " + ec.message()));

  // Only the dimensions are read at this point, so an oversized picture is refused before width *
  // height * 3 bytes are allocated for it.
  auto dims = jpeg::read_size(data);
  if (dims && (dims->width > kMaxToolDimension || dims->height > kMaxToolDimension)) {
    dims = std::unexpected(fmt::format("picture too large: {}x{}", dims->width, dims->height));
  }
  if (!dims)
    return std::unexpected(MediaError::image("decode screencapture jpeg: " + dims.error()));
  RgbFrame pic{dims->width, dims->height, base::Bytes(std::size_t{dims->width} * dims->height * 3)};
  auto decoded = jpeg::decode_rgb_into(data, pic.rgb.data(), pic.width, pic.height,
                                       std::size_t{pic.width} * 3);
  if (!decoded) {
    return std::unexpected(MediaError::image("decode screencapture jpeg: " + decoded.error()));
  }
  // This has to run before scaling, while the picture still has the size the command gave it. A
  // mismatch suggests that another display was captured. The primary display is exempt from the
  // check.
  if (index && !displays[*index].is_primary &&
      (pic.width != displays[*index].width || pic.height != displays[*index].height)) {
    return std::unexpected(MediaError::capture(
        fmt::format("screencapture picture is {}x{}, display {} is {}x{}", pic.width, pic.height,
                    displays[*index].id, displays[*index].width, displays[*index].height)));
  }

  // The same size rule as picture_size: widths below 64 mean no limit, and pictures are never
  // enlarged.
  if (max_width >= 64 && max_width < pic.width) {
    std::uint32_t out_w = even_down(max_width);
    std::uint32_t out_h =
        even_down(std::max(2u, round_half_away(double(max_width) / pic.width * pic.height)));
    pic = resize_bilinear(pic, out_w, out_h);
  }
  return LiveRgbFrame{pic.width, pic.height, std::move(pic.rgb), false};
}

void convert_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

#if defined(__x86_64__)
// Four pixels per byte shuffle, about twice the scalar speed. Each 16-byte store runs 4 bytes
// past its 12, so the loop keeps two pixels in hand and the row's tail is done by the scalar loop.
__attribute__((target("ssse3"))) void convert_row_ssse3(const std::uint8_t* src, std::uint8_t* dst,
                                                        std::uint32_t n) {
  // Each index names the source byte for that output position, swapping blue and red and dropping
  // the fourth byte. The -1 entries write zeros into the 4 spare bytes, which the next store or
  // the scalar tail then overwrites.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::uint32_t i = 0;
  // The bound is i + 6 and not i + 4 so that the 4 spare bytes land inside this row's next two
  // pixels. With n = 10 the loop runs at 0 and 4 and leaves 2 pixels to the scalar loop; with n =
  // 8 it runs once and leaves 4.
  for (; i + 6 <= n; i += 4, src += 16, dst += 12) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(px, order));
  }
  convert_row_scalar(src, dst, n - i);
}
#endif

// B, G, R, X pixels to packed R, G, B.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n) {
#if defined(__x86_64__)
  // The CPU is asked once, on the first call; the initialisation of a local static is thread-safe,
  // so bands on several cores may arrive here together.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return convert_row_ssse3(src, dst, n);
#endif
  convert_row_scalar(src, dst, n);
}

// The picture size capture gives for a width × height image and a maximum width.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t max_width) {
  // The height follows the requested width before it is made even. For 1920x1080 and a limit of
  // 1001, h is 563, giving 1000x562. A very flat image still gets a height of 2, never 0.
  if (max_width < 64 || max_width >= width) return {width, height};
  const std::uint32_t h = round_half_away(double(max_width) / width * height);
  return {even_down(max_width), h < 3 ? 2 : even_down(h)};
}

// The source column (or row) each of `out` picture pixels samples: nearest, never decreasing.
std::vector<std::uint32_t> sample_map(std::uint32_t source, std::uint32_t out) {
  // The step is a 16.16 fixed-point ratio. For 1920 to 1280 it is 98304, or 1.5, so the map starts
  // 0, 1, 3, 4, 6. `out` must not be zero, as it is the divisor.
  const std::uint64_t step = std::max<std::uint64_t>(std::uint64_t{source} * 65536 / out, 1);
  std::vector<std::uint32_t> map(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    map[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(source - 1, (i * step) >> 16));
  }
  return map;
}

// Picture pixels [i0, i1) of one row from the source row `src`; `columns` maps each picture
// column to its source column (identity: the picture is as wide as the image).
void convert_span(const std::uint8_t* src, const std::vector<std::uint32_t>& columns, bool identity,
                  std::uint32_t i0, std::uint32_t i1, std::uint8_t* dst_row) {
  std::uint8_t* dst = dst_row + std::size_t{i0} * 3;
  if (identity) return convert_row(src + std::size_t{i0} * 4, dst, i1 - i0);
  // Whole words: each store runs one byte into the next pixel, which overwrites it.
  std::uint32_t i = i0;
  // Stopping one pixel short of i1 matters when only part of a row is redone: the extra byte must
  // not reach pixel i1, which may belong to an unchanged tile or lie beyond the row. The byte loop
  // below writes the last pixel, and the whole span on big-endian machines.
  for (; std::endian::native == std::endian::little && i + 1 < i1; ++i, dst += 3) {
    std::uint32_t px;
    std::memcpy(&px, src + std::size_t{columns[i]} * 4, 4);
    const std::uint32_t rgb = ((px >> 16) & 0xFF) | (px & 0xFF00) | ((px & 0xFF) << 16);
    std::memcpy(dst, &rgb, 4);
  }
  for (; i < i1; ++i, dst += 3) {
    const std::uint8_t* p = src + std::size_t{columns[i]} * 4;
    dst[0] = p[2];
    dst[1] = p[1];
    dst[2] = p[0];
  }
}

// Bands of tile rows worked on by several cores once the picture is large.
template <class F>
void for_tile_rows(std::uint32_t rows, std::uint64_t bytes, F&& tile_row) {
  // Small jobs stay on the calling thread, where splitting them would gain little.
  if (rows < 4 || bytes < 1024 * 1024) {
    for (std::uint32_t ty = 0; ty < rows; ++ty) tile_row(ty);
    return;
  }
  constexpr std::uint32_t kBands = 8;
  // Rounding up can give fewer than 8 bands: 17 rows make per = 3 and 6 bands, the last holding
  // rows 15 and 16. Since bands may run at the same time, tile_row must write nothing that another
  // row's call touches.
  const std::uint32_t per = (rows + kBands - 1) / kBands;
  run_in_pieces((rows + per - 1) / per, [&](std::size_t k) {
    const auto from = static_cast<std::uint32_t>(k) * per;
    for (std::uint32_t ty = from; ty < std::min(rows, from + per); ++ty) tile_row(ty);
  });
}

struct PresetRow {
  std::uint32_t max_width;
  std::uint32_t fps;
  int quality;
};

// Indexed by QualityPreset: smooth60, balanced60, lossless_text444, ultra120.
constexpr PresetRow kDirect[] = {{1280, 24, 48}, {1600, 30, 65}, {1920, 20, 84}, {1920, 45, 68}};
// Both tables are indexed without a bounds check, so a new QualityPreset value needs a row in
// each, in enumerator order.
constexpr PresetRow kRelayed[] = {{1280, 22, 48}, {1366, 24, 54}, {1600, 20, 58}, {1366, 24, 55}};

}  // namespace

MediaResult<LiveRgbFrame> capture_live_rgb(ScreenSource& source, const CaptureToolConfig& tool,
                                           std::uint32_t display_id, std::uint32_t max_width,
                                           base::Bytes reuse) {
  if (!source.capture_permitted()) {
    return std::unexpected(MediaError::permission_denied(std::string(kPermissionText)));
  }
  std::optional<LiveRgbFrame> frame;
  source.capture_bgra(display_id, [&](const BgraView& v) {
    // Leaving the callback without setting frame is what sends capture on to the external command.
    // Dividing bytes_per_row by 4 avoids the overflow that width * 4 could hit in 32 bits.
    if (v.width == 0 || v.height == 0 || v.bytes_per_row / 4 < v.width || v.bytes.empty()) return;
    auto rgb = downscale_bgra_to_rgb(v.bytes, v.width, v.height, v.bytes_per_row, max_width,
                                     std::move(reuse));
    frame = LiveRgbFrame{rgb.width, rgb.height, std::move(rgb.rgb), false};
  });
  if (frame) return std::move(*frame);
  return capture_with_tool(source, tool, display_id, max_width);
}

// Returns nothing on overflow. Two 32-bit sizes always fit in 64 bits when multiplied, so it is
// the bytes-per-pixel factor that can overflow.
std::optional<std::uint64_t> frame_bytes(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bytes_per_pixel) {
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{bytes_per_pixel}, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// Converts a whole image, picking the nearest source row and column for each picture pixel. Zero
// dimensions or an unrepresentable size give an empty frame, which callers recognise by its zero
// width.
RgbFrame downscale_bgra_to_rgb(base::ByteView bgra, std::uint32_t width, std::uint32_t height,
                               std::size_t bytes_per_row, std::uint32_t max_width,
                               base::Bytes reuse) {
  if (width == 0 || height == 0) return {};
  const auto [out_w, out_h] = picture_size(width, height, max_width);
  const auto out_bytes = frame_bytes(out_w, out_h, 3);
  if (!out_bytes || *out_bytes > std::numeric_limits<std::size_t>::max()) return {};
  // A recycled buffer of the right size is written over without being cleared first.
  RgbFrame out{out_w, out_h, std::move(reuse)};
  out.rgb.resize(static_cast<std::size_t>(*out_bytes));
  const std::vector<std::uint32_t> columns = sample_map(width, out_w);
  // The same arithmetic as sample_map. LiveCapturer takes its rows from sample_map when it patches
  // a picture, so changing one without the other would mix rows sampled at different places.
  const std::uint64_t step_y = std::max<std::uint64_t>(std::uint64_t{height} * 65536 / out_h, 1);
  const bool identity = out_w == width;
  // Rows past the end of the source (a short buffer) come out black.
  auto convert_rows = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t j = from; j < to; ++j) {
      std::uint64_t src_row = std::min<std::uint64_t>(height - 1, (j * step_y) >> 16);
      std::uint64_t start = 0, end = 0;
      std::uint8_t* dst = out.rgb.data() + std::size_t{j} * out_w * 3;
      // Each row is checked by itself, so a short buffer costs only the rows it lacks. Filling
      // those with zeros is also what keeps old pixels of a reused buffer from showing through.
      if (__builtin_mul_overflow(std::uint64_t{bytes_per_row}, src_row, &start) ||
          __builtin_add_overflow(start, std::uint64_t{width} * 4, &end) || end > bgra.size()) {
        std::fill(dst, dst + std::size_t{out_w} * 3, 0);
        continue;
      }
      convert_span(bgra.data() + start, columns, identity, 0, out_w, dst);
    }
  };
  // A large frame is converted in bands on several cores: it is on every frame's path.
  constexpr std::uint32_t kBands = 8;
  // Bands are made as in for_tile_rows: a height of 1080 gives 8 bands of 135 rows, each writing
  // only its own part of the output.
  if (out_h < 128 || std::uint64_t{out_w} * out_h < 512 * 512) {
    convert_rows(0, out_h);
  } else {
    const std::uint32_t per = (out_h + kBands - 1) / kBands;
    run_in_pieces((out_h + per - 1) / per, [&](std::size_t k) {
      const auto from = static_cast<std::uint32_t>(k) * per;
      convert_rows(from, std::min(out_h, from + per));
    });
  }
  return out;
}

MediaResult<base::Bytes> encode_rgb_to_jpeg(std::uint32_t width, std::uint32_t height,
                                            base::ByteView rgb, std::uint8_t quality) {
  const auto need = frame_bytes(width, height, 3);
  // A buffer longer than needed is accepted, a shorter one is refused, since the encoder is given
  // only a pointer and dimensions.
  if (width == 0 || height == 0 || !need || rgb.size() < *need) {
    return std::unexpected(MediaError::invalid_frame(width, height, rgb.size()));
  }
  int q = std::clamp<int>(quality, 30, 95);
  auto jpeg = jpeg::encode_rgb(rgb.data(), width, height, std::size_t{width} * 3, q);
  if (!jpeg) return std::unexpected(MediaError::image("JPEG encode failed: " + jpeg.error()));
  return std::move(*jpeg);
}

// Draws a colour gradient with a bar that moves 7 pixels per tick, after clamping the size to
// between 320x180 and 1280x720. The same size, tick and mode give the same pixels, and the hash is
// taken from those pixels, not from the JPEG.
MediaResult<DiagnosticJpeg> render_diagnostic_jpeg(std::uint32_t width, std::uint32_t height,
                                                   std::uint64_t tick, bool diagnostic_mode) {
  const std::uint32_t w = std::clamp(width, 320u, 1280u);
  const std::uint32_t h = std::clamp(height, 180u, 720u);
  base::Bytes rgb(std::size_t{w} * h * 3);
  auto channel = [](float v) { return static_cast<std::uint8_t>(std::min(v, 255.0f)); };
  const float fw = float(w), fh = float(h);
  // At width 1280, tick 100 puts the bar's centre at column 700 and tick 200 at 1400 - 1280 = 120.
  // The bar is cut off at the picture's edges and does not wrap around.
  const std::int64_t bar_x = (static_cast<std::uint32_t>(tick) * 7u) % w;
  const std::uint32_t mid = h / 2;
  const std::uint8_t bar[3] = {std::uint8_t(diagnostic_mode ? 46 : 240),
                               std::uint8_t(diagnostic_mode ? 211 : 165),
                               std::uint8_t(diagnostic_mode ? 196 : 50)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const float ty = float(y) / fh;
    const std::uint8_t r = channel((1.0f - ty) * 18.0f + 12.0f);
    const std::uint8_t b = channel((1.0f - 0.4f * ty) * 75.0f + 56.0f);
    // Nine rows, from mid - 4 to mid + 4; the column test below makes the bar up to 95 pixels
    // wide.
    const bool bar_row = y + 4 >= mid && y <= mid + 4;
    std::uint8_t* row = rgb.data() + std::size_t{y} * w * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = row + x * 3;
      if (bar_row && std::abs(std::int64_t{x} - bar_x) < 48) {
        std::copy(bar, bar + 3, px);
        continue;
      }
      px[0] = r;
      px[1] = channel((1.0f - 0.5f * (float(x) / fw)) * 42.0f + 30.0f);
      px[2] = b;
    }
  }
  DiagnosticJpeg out;
  out.hash = fast_frame_hash(rgb);
  auto jpeg = encode_rgb_to_jpeg(w, h, rgb, 75);
  if (!jpeg) return std::unexpected(jpeg.error());
  out.jpeg = std::move(*jpeg);
  out.width = w;
  out.height = h;
  out.is_keyframe = true;
  return out;
}

// Samples the data instead of reading it all: 1280x720 RGB is 2764800 bytes, so step is 337. Below
// 16384 bytes the step is 1 and every byte counts. Frames that differ only in skipped bytes get
// the same hash, so equal hashes do not prove equal frames.
std::uint64_t fast_frame_hash(base::ByteView bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const std::size_t step = std::max<std::size_t>(bytes.size() >> 13, 1);
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash ^ static_cast<std::uint64_t>(bytes.size());
}

// Starts from the preset's row and lowers width, rate and quality as delay and loss grow. Direct
// links at 35 ms or less keep the row unless loss reaches 10 percent. For example, balanced60 on a
// direct link at 40 ms without loss gives width 1600, 30 fps, quality 65 - 3 = 62 and a keyframe
// interval of 90.
CaptureParams relay_aware_capture_params(QualityPreset preset, bool relayed, float rtt_ms,
                                         float loss_percent) {
  // Infinite or NaN readings count as 0, so a link without a usable measurement is treated as a
  // good one.
  const float rtt = std::isfinite(rtt_ms) ? std::max(rtt_ms, 0.0f) : 0.0f;
  const float loss = std::isfinite(loss_percent) ? std::clamp(loss_percent, 0.0f, 100.0f) : 0.0f;
  const auto index = static_cast<std::size_t>(preset);
  const bool text444 = preset == QualityPreset::LosslessText444;
  CaptureParams p;
  if (!relayed) {
    const PresetRow& base = kDirect[index];
    p.max_width = base.max_width;
    p.fps = base.fps;
    int quality = base.quality;
    if (rtt <= 35) {
      if (loss >= 10) {
        quality -= 6;
        p.fps = std::min(p.fps, 30u);
      }
      p.keyframe_interval = 60;
    } else {
      const bool poor = rtt >= 130 || loss >= 10;
      p.max_width = poor ? (text444 ? 1600 : std::min(base.max_width, 1366u))
                         : (text444 ? 1920 : std::min(base.max_width, 1600u));
      const int d = loss >= 10 ? -10 : (loss >= 3 || rtt >= 90) ? -6 : -3;
      // The clamp works both ways: smooth60 with heavy loss would be 48 - 10 = 38 and is raised to
      // 44, while lossless_text444 at 84 - 3 = 81 is lowered to 78.
      quality = std::clamp(base.quality + d, 44, 78);
      p.fps = std::min(base.fps, (loss >= 8 || rtt >= 110) ? 24u : 30u);
      p.keyframe_interval = 90;
    }
    p.jpeg_quality = static_cast<std::uint8_t>(quality);
    return p;
  }
  const PresetRow& base = kRelayed[index];
  p.max_width = base.max_width;
  p.fps = base.fps;
  if (rtt >= 160 || loss >= 12) {
    // Text keeps more width than the other presets, giving up 1600 only once loss reaches 20
    // percent.
    p.max_width = text444 ? (loss < 20 ? 1600 : 1366) : 1280;
    p.fps = 20;
  } else if (loss >= 4 || rtt >= 110) {
    p.fps = std::min(p.fps, 22u);
  }
  // Delay and loss penalties add up. Relayed balanced60 at 120 ms and 2 percent loss gets 54 - 4 -
  // 2 = 48; at 200 ms and 20 percent it would be 40 and is held at 42.
  const int a = rtt >= 160 ? -6 : rtt >= 110 ? -4 : rtt >= 70 ? -2 : 0;
  const int b = loss >= 15 ? -8 : loss >= 6 ? -5 : loss >= 1 ? -2 : 0;
  int quality = std::min(base.quality + a + b, (loss >= 1 || rtt >= 70) ? 56 : 60);
  p.jpeg_quality = static_cast<std::uint8_t>(std::max(quality, 42));
  p.keyframe_interval = 120;
  return p;
}

}  // namespace tarnwick::media::live_capture

namespace tarnwick::media {

// Prefers the source's own pixels and falls back to the external command. A successful call raises
// number_ by one, whichever way the picture was made. The returned tile map is null when the whole
// picture was redone, and present but all zero when a comparison found no change.
MediaResult<LiveCapturer::Picture> LiveCapturer::capture(ScreenSource& source,
                                                         const CaptureToolConfig& tool,
                                                         std::uint32_t display_id,
                                                         std::uint32_t max_width) {
  if (!source.capture_permitted()) {
    return std::unexpected(
        MediaError::permission_denied(std::string(live_capture::kPermissionText)));
  }
  bool taken = false, partial = false;
  source.capture_bgra(display_id, [&](const BgraView& v) {
    if (v.width == 0 || v.height == 0 || v.bytes_per_row / 4 < v.width || v.bytes.empty()) return;
    std::uint64_t whole = 0;
    // Patching needs all rows of the new image, plus either a damage list or all rows of the
    // previous image to compare with. Anything less goes to convert_all, which copes with short
    // buffers.
    const bool complete =
        !__builtin_mul_overflow(std::uint64_t{v.bytes_per_row}, std::uint64_t{v.height}, &whole) &&
        v.bytes.size() >= whole && (v.damage || v.previous.size() >= whole);
    // The kept picture may be patched only if it was made from exactly the image this one is
    // compared with, at the same display, width limit and memory layout. Otherwise untouched tiles
    // would show something else. These fields are compared here, before they are overwritten
    // below.
    if (complete && serial_ != 0 && v.previous_serial == serial_ && source_ == &source &&
        display_id == display_id_ && max_width == max_width_ && v.width == src_width_ &&
        v.height == src_height_ && v.bytes_per_row == src_pitch_) {
      partial = convert_changes(v);
    }
    if (!partial) convert_all(v, max_width);
    taken = true;
    // Serial 0 means that the kept picture matches no known image, so the next capture converts
    // everything.
    serial_ = width_ > 0 ? v.serial : 0;
    source_ = &source;
    display_id_ = display_id;
    max_width_ = max_width;
    src_width_ = v.width;
    src_height_ = v.height;
    src_pitch_ = v.bytes_per_row;
  });
  if (!taken) {
    // Set before the command runs: whether it fails or replaces rgb_, the next image from the
    // source must not be patched onto what is held here.
    serial_ = 0;
    auto frame = live_capture::capture_with_tool(source, tool, display_id, max_width);
    if (!frame) return std::unexpected(frame.error());
    rgb_ = std::move(frame->rgb);
    width_ = frame->width;
    height_ = frame->height;
  }
  ++number_;
  return Picture{width_, height_, rgb_, partial ? &changed_ : nullptr, number_};
}

void LiveCapturer::convert_all(const BgraView& v, std::uint32_t max_width) {
  // Hands the old buffer over for reuse, so rgb_ holds nothing usable until the result is moved
  // back.
  auto pic = live_capture::downscale_bgra_to_rgb(v.bytes, v.width, v.height, v.bytes_per_row,
                                                 max_width, std::move(rgb_));
  rgb_ = std::move(pic.rgb);
  width_ = pic.width;
  height_ = pic.height;
  if (width_ == 0) return;
  columns_ = live_capture::sample_map(v.width, width_);
  rows_ = live_capture::sample_map(v.height, height_);
}

// Patches rgb_ in place and fills changed_ with the picture tiles affected. It returns false
// before writing anything if the kept picture and its sample maps do not fit together, and the
// caller then converts everything.
bool LiveCapturer::convert_changes(const BgraView& v) {
  if (width_ == 0 || height_ == 0 || rgb_.size() != std::size_t{width_} * height_ * 3 ||
      columns_.size() != width_ || rows_.size() != height_) {
    return false;
  }
  // Tile edges of the image mapped to picture columns and rows: image tile t covers the picture
  // pixels [edge[t], edge[t + 1]), possibly none when the picture is scaled down.
  const std::uint32_t tcols = (v.width + kTileSize - 1) / kTileSize;
  const std::uint32_t trows = (v.height + kTileSize - 1) / kTileSize;
  auto edges = [](const std::vector<std::uint32_t>& map, std::uint32_t tiles, std::uint32_t size) {
    std::vector<std::uint32_t> e(tiles + 1);
    for (std::uint32_t t = 0; t <= tiles; ++t) {
      const std::uint32_t at = std::min(size, t * kTileSize);
      // Finds the first picture column whose source column is at or past the edge. From 1920 to
      // 1280, an edge at source column 64 gives 43, since column 42 samples 63 and column 43
      // samples 64. The last edge equals the picture's size, so the ranges cover it without gaps
      // or overlaps.
      e[t] = static_cast<std::uint32_t>(std::lower_bound(map.begin(), map.end(), at) - map.begin());
    }
    return e;
  };
  const auto x_edge = edges(columns_, tcols, v.width);
  const auto y_edge = edges(rows_, trows, v.height);
  const bool identity = width_ == v.width;
  const std::size_t row_bytes = std::size_t{v.width} * 4;
  const std::size_t pitch = v.bytes_per_row;
  const std::size_t out_pitch = std::size_t{width_} * 3;

  src_dirty_.assign(std::size_t{tcols} * trows, 0);
  if (v.damage) {
    for (const ImageRect& r : *v.damage) {
      if (r.width == 0 || r.height == 0 || r.x >= v.width || r.y >= v.height) continue;
      // The inner min keeps a huge r.width from wrapping the sum: at width 1920, x = 1900 plus
      // 4294967295 becomes 1900 + 1920, which is then cut to 1920.
      const std::uint32_t right = std::min(v.width, r.x + std::min(r.width, v.width));
      const std::uint32_t bottom = std::min(v.height, r.y + std::min(r.height, v.height));
      for (std::uint32_t ty = r.y / kTileSize; ty <= (bottom - 1) / kTileSize; ++ty) {
        for (std::uint32_t tx = r.x / kTileSize; tx <= (right - 1) / kTileSize; ++tx) {
          src_dirty_[std::size_t{ty} * tcols + tx] = 1;
        }
      }
    }
  }
  // Compares one row of tiles with the image before (unless the source said what was drawn)
  // and converts the tiles that differ.
  auto tile_row = [&](std::uint32_t ty) {
    std::uint8_t* flags = src_dirty_.data() + std::size_t{ty} * tcols;
    const std::uint32_t y_end = std::min(v.height, (ty + 1) * kTileSize);
    // With a damage list the flags are already set and v.previous is not read, which matters
    // because it may then be too short.
    bool any = v.damage && std::any_of(flags, flags + tcols, [](std::uint8_t f) { return f; });
    for (std::uint32_t y = ty * kTileSize; !v.damage && y < y_end; ++y) {
      const std::uint8_t* cur = v.bytes.data() + y * pitch;
      const std::uint8_t* old = v.previous.data() + y * pitch;
      // Most rows of a still screen end here with one comparison. Only row_bytes are compared, so
      // padding at the end of a row cannot count as a change.
      if (std::memcmp(cur, old, row_bytes) == 0) continue;
      for (std::uint32_t tx = 0; tx < tcols; ++tx) {
        if (flags[tx]) continue;
        const std::size_t x0 = std::size_t{tx} * kTileSize * 4;
        const std::size_t x1 = std::min(row_bytes, x0 + kTileSize * 4);
        if (std::memcmp(cur + x0, old + x0, x1 - x0) != 0) flags[tx] = any = true;
      }
    }
    if (!any) return;
    for (std::uint32_t tx = 0; tx < tcols;) {
      if (!flags[tx]) {
        ++tx;
        continue;
      }
      const std::uint32_t first = tx;
      while (tx < tcols && flags[tx]) ++tx;
      // Neighbouring changed tiles are converted as one span, which means fewer calls and longer
      // runs for the fast row loop. The span is empty when scaling left no picture column inside
      // these tiles.
      const std::uint32_t i0 = x_edge[first], i1 = x_edge[tx];
      if (i0 == i1) continue;
      // Picture rows between two edges belong to one tile row only, so tile rows on different
      // cores never write the same picture row.
      for (std::uint32_t j = y_edge[ty]; j < y_edge[ty + 1]; ++j) {
        live_capture::convert_span(v.bytes.data() + rows_[j] * pitch, columns_, identity, i0, i1,
                                   rgb_.data() + j * out_pitch);
      }
    }
  };
  // Drawn tiles alone are little work for one core; a whole comparison is not.
  const std::uint64_t work =
      v.damage ? std::uint64_t(std::count(src_dirty_.begin(), src_dirty_.end(), 1)) * kTileSize *
                     kTileSize * 4
               : std::uint64_t{row_bytes} * v.height;
  live_capture::for_tile_rows(trows, work, tile_row);

  const std::uint32_t ocols = (width_ + kTileSize - 1) / kTileSize;
  const std::uint32_t orows = (height_ + kTileSize - 1) / kTileSize;
  // These tiles are measured in picture pixels, not image pixels, so one changed image tile can
  // touch several. At 1920 to 1280, the second image tile covers the picture from 2/3 to 4/3 of a
  // tile and marks both tile 0 and tile 1. A marked tile may thus hold unchanged pixels too.
  changed_.assign(std::size_t{ocols} * orows, 0);
  for (std::uint32_t ty = 0; ty < trows; ++ty) {
    if (y_edge[ty] == y_edge[ty + 1]) continue;
    for (std::uint32_t tx = 0; tx < tcols; ++tx) {
      // Tiles without picture pixels must be skipped, because the inclusive bounds below subtract
      // 1 from the end edge and assume a range that is not empty.
      if (!src_dirty_[std::size_t{ty} * tcols + tx] || x_edge[tx] == x_edge[tx + 1]) continue;
      for (std::uint32_t oy = y_edge[ty] / kTileSize; oy <= (y_edge[ty + 1] - 1) / kTileSize;
           ++oy) {
        for (std::uint32_t ox = x_edge[tx] / kTileSize; ox <= (x_edge[tx + 1] - 1) / kTileSize;
             ++ox) {
          changed_[std::size_t{oy} * ocols + ox] = 1;
        }
      }
    }
  }
  return true;
}

}  // namespace tarnwick::media
