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
constexpr std::uintmax_t kMaxToolFileBytes = 256u * 1024 * 1024;

std::atomic<std::uint64_t> g_tool_file_counter{0};

std::uint32_t round_half_away(double v) {
  return v <= 0 ? 0 : static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0));
}

std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

// A private folder for one run of the capture tool, removed with everything in it.
class PrivateFolder {
 public:
  static std::optional<PrivateFolder> create(const fs::path& root, std::error_code& ec) {
    std::string tmpl = (root / "tarnwick-cap-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {  // mode 0700
      ec = {errno, std::generic_category()};
      return std::nullopt;
    }
    return PrivateFolder(fs::path(tmpl));
  }
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

RgbFrame resize_bilinear(const RgbFrame& src, std::uint32_t out_w, std::uint32_t out_h) {
  RgbFrame out{out_w, out_h, base::Bytes(std::size_t{out_w} * out_h * 3)};
  const double sx = double(src.width) / out_w, sy = double(src.height) / out_h;
  for (std::uint32_t j = 0; j < out_h; ++j) {
    double fy = std::clamp((j + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
    auto y0 = static_cast<std::uint32_t>(fy);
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
        out.rgb[(std::size_t{j} * out_w + i) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

MediaResult<LiveRgbFrame> capture_with_tool(ScreenSource& source, const CaptureToolConfig& tool,
                                            std::uint32_t display_id, std::uint32_t max_width) {
  // Select the display on the tool's command line: a picture of the main display must never be
  // passed off as the one that was asked for.
  auto displays = source.enumerate_displays();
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
  if (index && !displays[*index].is_primary &&
      (pic.width != displays[*index].width || pic.height != displays[*index].height)) {
    return std::unexpected(MediaError::capture(
        fmt::format("screencapture picture is {}x{}, display {} is {}x{}", pic.width, pic.height,
                    displays[*index].id, displays[*index].width, displays[*index].height)));
  }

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
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::uint32_t i = 0;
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
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return convert_row_ssse3(src, dst, n);
#endif
  convert_row_scalar(src, dst, n);
}

struct PresetRow {
  std::uint32_t max_width;
  std::uint32_t fps;
  int quality;
};

// Indexed by QualityPreset: smooth60, balanced60, lossless_text444, ultra120.
constexpr PresetRow kDirect[] = {{1280, 24, 48}, {1600, 30, 65}, {1920, 20, 84}, {1920, 45, 68}};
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
    if (v.width == 0 || v.height == 0 || v.bytes_per_row / 4 < v.width || v.bytes.empty()) return;
    auto rgb = downscale_bgra_to_rgb(v.bytes, v.width, v.height, v.bytes_per_row, max_width,
                                     std::move(reuse));
    frame = LiveRgbFrame{rgb.width, rgb.height, std::move(rgb.rgb), false};
  });
  if (frame) return std::move(*frame);
  return capture_with_tool(source, tool, display_id, max_width);
}

std::optional<std::uint64_t> frame_bytes(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bytes_per_pixel) {
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{bytes_per_pixel}, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

RgbFrame downscale_bgra_to_rgb(base::ByteView bgra, std::uint32_t width, std::uint32_t height,
                               std::size_t bytes_per_row, std::uint32_t max_width,
                               base::Bytes reuse) {
  if (width == 0 || height == 0) return {};
  std::uint32_t out_w = width, out_h = height;
  if (max_width >= 64 && max_width < width) {
    out_w = even_down(max_width);
    std::uint32_t h = round_half_away(double(max_width) / width * height);
    out_h = h < 3 ? 2 : even_down(h);
  }
  const auto out_bytes = frame_bytes(out_w, out_h, 3);
  if (!out_bytes || *out_bytes > std::numeric_limits<std::size_t>::max()) return {};
  // A recycled buffer of the right size is written over without being cleared first.
  RgbFrame out{out_w, out_h, std::move(reuse)};
  out.rgb.resize(static_cast<std::size_t>(*out_bytes));
  const std::uint64_t step_x = std::max<std::uint64_t>(std::uint64_t{width} * 65536 / out_w, 1);
  const std::uint64_t step_y = std::max<std::uint64_t>(std::uint64_t{height} * 65536 / out_h, 1);
  std::vector<std::uint32_t> columns(out_w);
  for (std::uint32_t i = 0; i < out_w; ++i) {
    columns[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(width - 1, (i * step_x) >> 16));
  }
  const bool identity = out_w == width;
  // Rows past the end of the source (a short buffer) come out black.
  auto convert_rows = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t j = from; j < to; ++j) {
      std::uint64_t src_row = std::min<std::uint64_t>(height - 1, (j * step_y) >> 16);
      std::uint64_t start = 0, end = 0;
      std::uint8_t* dst = out.rgb.data() + std::size_t{j} * out_w * 3;
      if (__builtin_mul_overflow(std::uint64_t{bytes_per_row}, src_row, &start) ||
          __builtin_add_overflow(start, std::uint64_t{width} * 4, &end) || end > bgra.size()) {
        std::fill(dst, dst + std::size_t{out_w} * 3, 0);
        continue;
      }
      const std::uint8_t* src = bgra.data() + start;
      if (identity) {
        convert_row(src, dst, out_w);
      } else {
        // Whole words: each store runs one byte into the next pixel, which overwrites it.
        std::uint32_t i = 0;
        for (; std::endian::native == std::endian::little && i + 1 < out_w; ++i, dst += 3) {
          std::uint32_t px;
          std::memcpy(&px, src + std::size_t{columns[i]} * 4, 4);
          const std::uint32_t rgb = ((px >> 16) & 0xFF) | (px & 0xFF00) | ((px & 0xFF) << 16);
          std::memcpy(dst, &rgb, 4);
        }
        for (; i < out_w; ++i, dst += 3) {
          const std::uint8_t* p = src + std::size_t{columns[i]} * 4;
          dst[0] = p[2];
          dst[1] = p[1];
          dst[2] = p[0];
        }
      }
    }
  };
  // A large frame is converted in bands on several cores: it is on every frame's path.
  constexpr std::uint32_t kBands = 8;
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
  if (width == 0 || height == 0 || !need || rgb.size() < *need) {
    return std::unexpected(MediaError::invalid_frame(width, height, rgb.size()));
  }
  int q = std::clamp<int>(quality, 30, 95);
  auto jpeg = jpeg::encode_rgb(rgb.data(), width, height, std::size_t{width} * 3, q);
  if (!jpeg) return std::unexpected(MediaError::image("JPEG encode failed: " + jpeg.error()));
  return std::move(*jpeg);
}

MediaResult<DiagnosticJpeg> render_diagnostic_jpeg(std::uint32_t width, std::uint32_t height,
                                                   std::uint64_t tick, bool diagnostic_mode) {
  const std::uint32_t w = std::clamp(width, 320u, 1280u);
  const std::uint32_t h = std::clamp(height, 180u, 720u);
  base::Bytes rgb(std::size_t{w} * h * 3);
  auto channel = [](float v) { return static_cast<std::uint8_t>(std::min(v, 255.0f)); };
  const float fw = float(w), fh = float(h);
  const std::int64_t bar_x = (static_cast<std::uint32_t>(tick) * 7u) % w;
  const std::uint32_t mid = h / 2;
  const std::uint8_t bar[3] = {std::uint8_t(diagnostic_mode ? 46 : 240),
                               std::uint8_t(diagnostic_mode ? 211 : 165),
                               std::uint8_t(diagnostic_mode ? 196 : 50)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const float ty = float(y) / fh;
    const std::uint8_t r = channel((1.0f - ty) * 18.0f + 12.0f);
    const std::uint8_t b = channel((1.0f - 0.4f * ty) * 75.0f + 56.0f);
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

std::uint64_t fast_frame_hash(base::ByteView bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const std::size_t step = std::max<std::size_t>(bytes.size() >> 13, 1);
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash ^ static_cast<std::uint64_t>(bytes.size());
}

CaptureParams relay_aware_capture_params(QualityPreset preset, bool relayed, float rtt_ms,
                                         float loss_percent) {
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
    p.max_width = text444 ? (loss < 20 ? 1600 : 1366) : 1280;
    p.fps = 20;
  } else if (loss >= 4 || rtt >= 110) {
    p.fps = std::min(p.fps, 22u);
  }
  const int a = rtt >= 160 ? -6 : rtt >= 110 ? -4 : rtt >= 70 ? -2 : 0;
  const int b = loss >= 15 ? -8 : loss >= 6 ? -5 : loss >= 1 ? -2 : 0;
  int quality = std::min(base.quality + a + b, (loss >= 1 || rtt >= 70) ? 56 : 60);
  p.jpeg_quality = static_cast<std::uint8_t>(std::max(quality, 42));
  p.keyframe_interval = 120;
  return p;
}

}  // namespace tarnwick::media::live_capture
