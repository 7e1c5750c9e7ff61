/*
 * Turns a stream of RGB frames into JPEG keyframes and TWJ1 delta payloads, and rebuilds full
 * pictures from them. The encoder compares each frame with its kept reference picture tile by
 * tile, joins the changed tiles into rectangles and codes each as its own JPEG, or codes the whole
 * frame when too much changed. The compositor decodes those rectangles over the picture it keeps,
 * so deltas apply only in unbroken frame order after a keyframe. Both sides change their kept
 * picture only once coding or decoding has succeeded.
 */
#include "media/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/capture.hpp"
#include "media/jpeg.hpp"
#include "media/pieces.hpp"

namespace tarnwick::media {
namespace {

using protocol::DirtyRect;

// Rectangles in tile units, end-exclusive.
struct TileGridRect {
  std::uint32_t x0, y0, x1, y1;

  // One factor is widened to 64 bits before the multiplication, so the product of two 32-bit sides
  // cannot overflow.
  std::uint64_t area() const { return std::uint64_t{x1 - x0} * (y1 - y0); }
};

TileGridRect bounding_box(const TileGridRect& a, const TileGridRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The comparisons are strict because the ends are exclusive: columns 0 to 2 and 2 to 4 touch but
// do not overlap.
bool overlaps(const TileGridRect& a, const TileGridRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Removal moves the last element into the freed place (list order matters for the payload).
template <class T>
T swap_remove(std::vector<T>& v, std::size_t i) {
  // The element is copied out first because the next line overwrites its slot. The index must be
  // valid, so the list must not be empty.
  T out = v[i];
  v[i] = v.back();
  v.pop_back();
  return out;
}

// Shortens the list by at least one, replacing the pair whose joint box adds the least unchanged
// area. Needs at least two entries. The result stays free of overlaps, since the new box also
// swallows whatever it runs into.
void merge_closest_pair(std::vector<TileGridRect>& rects) {
  std::size_t best_i = 0, best_j = 1;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      std::uint64_t box = bounding_box(rects[i], rects[j]).area();
      std::uint64_t parts = rects[i].area() + rects[j].area();
      // Single tiles at columns 0 and 2 of one row have a box of 3 and parts of 2, so joining them
      // wastes 1. The guard keeps the unsigned subtraction from wrapping when the parts overlap.
      std::uint64_t waste = box > parts ? box - parts : 0;
      if (waste < best) {
        best = waste;
        best_i = i;
        best_j = j;
      }
    }
  }
  // The higher index goes first. Removing best_i first could move the last element, possibly the
  // one at best_j, into its place and leave best_j pointing at the wrong entry or past the end.
  TileGridRect b = swap_remove(rects, best_j);
  TileGridRect a = swap_remove(rects, best_i);
  TileGridRect box = bounding_box(a, b);
  // The scan starts over after each growth, because a larger box can reach rectangles that were
  // clear of the smaller one.
  for (bool grown = true; grown;) {
    grown = false;
    for (std::size_t k = 0; k < rects.size(); ++k) {
      if (overlaps(box, rects[k])) {
        box = bounding_box(box, swap_remove(rects, k));
        grown = true;
        break;
      }
    }
  }
  rects.push_back(box);
}

// Low byte first, and bits above the sixteenth are dropped: 0x0102 is written as 02 01. Callers
// must keep values below 65536.
void put_u16(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Reads two bytes without a bounds check, so the caller must have checked the length. The same
// holds for the four bytes of get_u32.
std::uint32_t get_u16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }

std::uint32_t get_u32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

bool has_magic(base::ByteView payload) {
  return payload.size() >= 4 && std::equal(kTwj1Magic, kTwj1Magic + 4, payload.begin());
}

// A peer's keyframe may claim any size in a few bytes of header.
constexpr std::uint64_t kMaxKeyframePixels = std::uint64_t{1} << 26;
// Both limits apply: 16384x4096 is exactly 2^26 pixels and passes, while 16384x16384 has permitted
// sides but four times too many pixels. At three bytes a pixel, a decoded keyframe takes at most
// 192 MiB.
constexpr std::uint32_t kMaxKeyframeSide = 16384;

}  // namespace

namespace live_capture {

// Works down the tile rows, cutting each into runs of dirty tiles. A run with the same columns as
// a rectangle ending just above extends it, otherwise it starts a new one. The list is then merged
// down to kMaxRects and converted to pixels. The flags are row by row and must number at least
// columns times rows.
std::vector<DirtyRect> coalesce_dirty_tiles(const std::vector<std::uint8_t>& dirty,
                                            std::uint32_t columns, std::uint32_t rows,
                                            std::uint32_t width, std::uint32_t height) {
  std::vector<TileGridRect> result, open, next_open;
  for (std::uint32_t row = 0; row < rows; ++row) {
    next_open.clear();
    for (std::uint32_t col = 0; col < columns;) {
      if (!dirty[std::size_t{row} * columns + col]) {
        ++col;
        continue;
      }
      std::uint32_t start = col;
      while (col < columns && dirty[std::size_t{row} * columns + col]) ++col;
      // A run over columns 2 to 5 in rows 0 and 1 becomes one rectangle two rows high. If row 2 is
      // dirty only over columns 2 to 4, the ends differ and a new rectangle begins.
      auto same = std::find_if(open.begin(), open.end(), [&](const TileGridRect& r) {
        return r.x0 == start && r.x1 == col && r.y1 == row;
      });
      if (same != open.end()) {
        TileGridRect r = swap_remove(open, static_cast<std::size_t>(same - open.begin()));
        r.y1 = row + 1;
        next_open.push_back(r);
      } else {
        next_open.push_back({start, row, col, row + 1});
      }
    }
    // Whatever is still in open found no matching run in this row and can grow no further, so it
    // is finished.
    result.insert(result.end(), open.begin(), open.end());
    std::swap(open, next_open);
  }
  // Rectangles that reach the last row have no following row to close them.
  result.insert(result.end(), open.begin(), open.end());
  while (result.size() > kMaxRects) merge_closest_pair(result);

  std::vector<DirtyRect> out;
  for (const auto& r : result) {
    std::uint64_t x = std::uint64_t{r.x0} * kTileSize, y = std::uint64_t{r.y0} * kTileSize;
    // The last column and row of tiles may stick out of the frame. With a width of two tiles plus
    // 10 pixels, the third column is cut to 10 pixels.
    std::uint64_t right = std::min<std::uint64_t>(std::uint64_t{r.x1} * kTileSize, width);
    std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t{r.y1} * kTileSize, height);
    if (x < right && y < bottom) {
      out.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                     static_cast<std::uint32_t>(right - x),
                     static_cast<std::uint32_t>(bottom - y)});
    }
  }
  return out;
}

}  // namespace live_capture

// Makes the frame just coded the new reference picture in the cheapest way open to it: swapping in
// a buffer the caller gave up, noting a whole frame for a later copy, or copying only the changed
// rectangles, since the rest already matches.
void IncrementalJpegEncoder::keep(base::ByteView rgb, base::Bytes* owned, std::size_t need,
                                  const std::vector<DirtyRect>* rects, bool rgb_stays) {
  if (owned) {
    std::swap(previous_, *owned);
    // A caller's buffer may be longer than the frame. It is cut to the exact size because encode()
    // takes any other size as a missing reference and sends a keyframe.
    previous_.resize(need);
  } else if (!rects) {
    previous_.resize(need);
    // Only a view is stored, and previous_ does not hold this frame until keep_reference() runs.
    // With rgb_stays the caller must therefore keep the pixels alive and unchanged until then, at
    // the latest until the next encode call has made the copy.
    waiting_ = rgb.first(need);
    if (!rgb_stays) keep_reference();
  } else {
    const std::size_t row_bytes = std::size_t{width_} * 3;
    for (const auto& r : *rects) {
      for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
        // Frame and reference share the same row pitch, so one offset serves both.
        const std::size_t at = std::size_t{y} * row_bytes + std::size_t{r.x} * 3;
        std::memcpy(previous_.data() + at, rgb.data() + at, std::size_t{r.width} * 3);
      }
    }
  }
}

// Carries out the copy that keep() put off. Does nothing if none is pending, so it can be called
// at any time.
void IncrementalJpegEncoder::keep_reference() {
  if (waiting_.empty()) return;
  // A whole frame is copied after every keyframe: a large one in bands on several cores.
  const std::size_t need = waiting_.size();
  constexpr std::size_t kBands = 8;
  // Rounded up so that eight bands suffice: a 1920x1080 frame has 6220800 bytes and gives eight
  // bands of 777600. Below 1 MiB the single band is the whole frame.
  const std::size_t per = need >= 1024 * 1024 ? (need + kBands - 1) / kBands : need;
  run_in_pieces((need + per - 1) / per, [&](std::size_t k) {
    // Bands do not overlap, so they can be copied at the same time. The last one may be shorter,
    // hence the min.
    const std::size_t from = k * per;
    std::memcpy(previous_.data() + from, waiting_.data() + from, std::min(per, need - from));
  });
  waiting_ = {};
}

// Codes the whole frame as a plain JPEG. Size, reference and counter change only after the coding
// worked, so a failure leaves the encoder as it was.
MediaResult<std::optional<EncodedVideoFrame>> IncrementalJpegEncoder::keyframe(
    std::uint32_t width, std::uint32_t height, base::ByteView rgb, base::Bytes* owned,
    std::uint8_t quality, bool rgb_stays) {
  auto jpeg = live_capture::encode_rgb_to_jpeg(width, height, rgb, quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  width_ = width;
  height_ = height;
  keep(rgb, owned, std::size_t{width} * height * 3, nullptr, rgb_stays);
  frames_since_keyframe_ = 0;
  return EncodedVideoFrame{std::move(*jpeg), {}, width, height, true};
}

MediaResult<std::optional<EncodedVideoFrame>> IncrementalJpegEncoder::encode_rgb_frame(
    std::uint32_t width, std::uint32_t height, base::ByteView rgb, std::uint8_t quality,
    bool force_keyframe, std::uint32_t keyframe_interval,
    const std::vector<std::uint8_t>* changed, bool rgb_stays) {
  auto out = encode(width, height, rgb, nullptr, quality, force_keyframe, keyframe_interval,
                    changed, rgb_stays);
  // An unchanged frame is an empty optional, not a failure. After a real failure the reference is
  // older than the caller's next list of changed tiles assumes, so encode() ignores that list
  // once.
  last_call_failed_ = !out;
  return out;
}

// Passes the buffer both as the pixels to read and as storage to take over. When a frame is
// produced, the caller's buffer ends up with the former reference storage; on an error or an
// unchanged frame it is not touched.
MediaResult<std::optional<EncodedVideoFrame>> IncrementalJpegEncoder::encode_rgb_frame(
    std::uint32_t width, std::uint32_t height, base::Bytes&& rgb, std::uint8_t quality,
    bool force_keyframe, std::uint32_t keyframe_interval) {
  auto out =
      encode(width, height, rgb, &rgb, quality, force_keyframe, keyframe_interval, nullptr, false);
  last_call_failed_ = !out;
  return out;
}

MediaResult<std::optional<EncodedVideoFrame>> IncrementalJpegEncoder::encode(
    std::uint32_t width, std::uint32_t height, base::ByteView rgb, base::Bytes* owned,
    std::uint8_t quality, bool force_keyframe, std::uint32_t keyframe_interval,
    const std::vector<std::uint8_t>* changed, bool rgb_stays) {
  // Must come before any comparison, since previous_ may still lack the last keyframe's pixels.
  keep_reference();
  const auto need = live_capture::frame_bytes(width, height, 3);
  if (width == 0 || height == 0 || !need || rgb.size() < *need) {
    return std::unexpected(MediaError::invalid_frame(width, height, rgb.size()));
  }
  // A delta needs a reference of the same size, and its header has only 16 bits for each side, so
  // frames of 65536 pixels or more on a side go out as keyframes.
  if (width != width_ || height != height_ || width >= 65536 || height >= 65536 || force_keyframe ||
      previous_.size() != *need) {
    return keyframe(width, height, rgb, owned, quality, rgb_stays);
  }

  // Tile scan: whole rows first, so an unchanged row costs one comparison. Where the caller
  // knows which tiles can have changed, only those are compared.
  const std::uint32_t columns = (width + kTileSize - 1) / kTileSize;
  const std::uint32_t rows = (height + kTileSize - 1) / kTileSize;
  const std::size_t row_bytes = std::size_t{width} * 3;
  // A list of the wrong length would be indexed out of step with the tiles. Without a list, every
  // tile is open to comparison.
  if (last_call_failed_ || (changed && changed->size() != std::size_t{columns} * rows)) {
    changed = nullptr;
  }
  dirty_.assign(std::size_t{columns} * rows, 0);
  // Each call writes only the flags of its own tile row and otherwise just reads, which is what
  // lets several rows be scanned at once.
  auto scan_tile_row = [&](std::uint32_t ty) {
    std::uint8_t* flags = dirty_.data() + std::size_t{ty} * columns;
    const std::uint8_t* may = changed ? changed->data() + std::size_t{ty} * columns : nullptr;
    if (may && std::all_of(may, may + columns, [](std::uint8_t c) { return c == 0; })) return;
    const std::uint32_t y_end = std::min(height, (ty + 1) * kTileSize);
    for (std::uint32_t y = ty * kTileSize; y < y_end; ++y) {
      const std::uint8_t* cur = rgb.data() + y * row_bytes;
      const std::uint8_t* old = previous_.data() + y * row_bytes;
      if (!may && std::memcmp(cur, old, row_bytes) == 0) continue;
      for (std::uint32_t tx = 0; tx < columns; ++tx) {
        // One differing line is enough to mark a tile, so its remaining lines are skipped.
        if (flags[tx] || (may && !may[tx])) continue;
        const std::size_t x0 = std::size_t{tx} * kTileSize * 3;
        const std::size_t x1 = std::min<std::size_t>(row_bytes, x0 + kTileSize * 3);
        if (std::memcmp(cur + x0, old + x0, x1 - x0) != 0) flags[tx] = 1;
      }
    }
  };
  // The whole frame is read on every capture: a large one is scanned on several cores (unless
  // only a few tiles are to be compared).
  const std::size_t to_compare =
      changed ? std::size_t(std::count_if(changed->begin(), changed->end(),
                                          [](std::uint8_t c) { return c != 0; }))
              : dirty_.size();
  // Splitting is skipped when fewer than one tile in eight is to be compared: of 600 tiles, 74
  // candidates stay on one thread and 75 are split.
  if (rows < 4 || row_bytes * height < 1024 * 1024 || to_compare * 8 < dirty_.size()) {
    for (std::uint32_t ty = 0; ty < rows; ++ty) scan_tile_row(ty);
  } else {
    constexpr std::uint32_t kBands = 8;
    // Rounding up can give fewer than eight pieces: 17 tile rows make six pieces, five of three
    // rows and one of two.
    const std::uint32_t per = (rows + kBands - 1) / kBands;
    run_in_pieces((rows + per - 1) / per, [&](std::size_t k) {
      const auto from = static_cast<std::uint32_t>(k) * per;
      for (std::uint32_t ty = from; ty < std::min(rows, from + per); ++ty) scan_tile_row(ty);
    });
  }
  const std::uint64_t dirty_count = std::count(dirty_.begin(), dirty_.end(), std::uint8_t{1});
  const std::uint64_t tiles = std::uint64_t{columns} * rows;
  // Tested before the interval, so an unchanged frame yields nothing even when a keyframe is due.
  // Only force_keyframe or a change of size gets past this.
  if (dirty_count == 0) return std::nullopt;
  // At 55 percent dirty tiles the whole frame is coded instead: of 100 tiles, 54 still allow a
  // delta and 55 do not. An interval of 0 turns every changed frame into a keyframe.
  if (frames_since_keyframe_ >= keyframe_interval || dirty_count * 100 >= tiles * 55) {
    return keyframe(width, height, rgb, owned, quality, rgb_stays);
  }

  auto rects = live_capture::coalesce_dirty_tiles(dirty_, columns, rows, width, height);
  const std::uint64_t frame_area = std::uint64_t{width} * height;
  // Merging can take in many unchanged tiles, so the share is measured again on the pixels that
  // would really be coded.
  std::uint64_t covered = 0;
  for (const auto& r : rects) covered += std::uint64_t{r.width} * r.height;
  if (covered * 100 > frame_area * 55) {
    std::uint32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (const auto& r : rects) {
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.width);
      y1 = std::max(y1, r.y + r.height);
    }
    if (std::uint64_t{x1 - x0} * (y1 - y0) * 100 > frame_area * 55) {
      return keyframe(width, height, rgb, owned, quality, rgb_stays);
    }
    rects = {DirtyRect{x0, y0, x1 - x0, y1 - y0}};
  }

  base::Bytes payload;
  payload.reserve(rects.size() * 1024 + 10);
  // The header is 10 bytes: magic, width, height and rectangle count. Each record then has 12
  // bytes, four 16-bit fields and a 32-bit length, followed by its JPEG. apply_frame() reads the
  // same layout, so both must change together.
  payload.insert(payload.end(), kTwj1Magic, kTwj1Magic + 4);
  put_u16(payload, width);
  put_u16(payload, height);
  put_u16(payload, static_cast<std::uint32_t>(rects.size()));
  const int q = std::clamp<int>(quality, 30, 95);
  for (const auto& r : rects) {
    // Coded straight out of the frame (row pitch), so no crop copy is needed.
    auto jpeg = jpeg::encode_rgb(rgb.data() + std::size_t{r.y} * row_bytes + std::size_t{r.x} * 3,
                                 r.width, r.height, row_bytes, q);
    if (!jpeg) return std::unexpected(MediaError::image("JPEG encode failed: " + jpeg.error()));
    put_u16(payload, r.x);
    put_u16(payload, r.y);
    put_u16(payload, r.width);
    put_u16(payload, r.height);
    put_u32(payload, static_cast<std::uint32_t>(jpeg->size()));
    payload.insert(payload.end(), jpeg->begin(), jpeg->end());
  }
  // Every rectangle is coded: only now does the reference picture change.
  keep(rgb, owned, *need, &rects, false);
  // Counts deltas only. With an interval of 3, a keyframe is followed by three deltas and the next
  // changed frame is a keyframe again.
  if (frames_since_keyframe_ < std::numeric_limits<std::uint32_t>::max()) ++frames_since_keyframe_;
  return EncodedVideoFrame{std::move(payload), std::move(rects), width, height, false};
}

namespace {

// Checks the claimed size from the header alone, so an oversized picture is refused before a
// buffer is allocated for it.
base::Result<jpeg::Size, std::string> keyframe_header(base::ByteView payload) {
  auto size = jpeg::read_size(payload);
  if (size && (size->width > kMaxKeyframeSide || size->height > kMaxKeyframeSide ||
               std::uint64_t{size->width} * size->height > kMaxKeyframePixels)) {
    return std::unexpected(fmt::format("picture too large: {}x{}", size->width, size->height));
  }
  return size;
}

}  // namespace

// Gives no value for deltas, unreadable headers and sizes over the limits alike, so the caller
// cannot tell these apart.
std::optional<jpeg::Size> IncrementalJpegCompositor::keyframe_size(base::ByteView payload) {
  if (payload.size() < 2 || payload[0] != 0xFF || payload[1] != 0xD8) return std::nullopt;
  auto size = keyframe_header(payload);
  if (!size) return std::nullopt;
  return *size;
}

// Has three outcomes: a composed picture, an error for a malformed payload or failed coding, and
// an empty optional for a delta that does not fit the kept picture, after which a keyframe is
// needed.
MediaResult<std::optional<ComposedJpegFrame>> IncrementalJpegCompositor::apply_frame(
    std::uint64_t frame_id, std::uint32_t meta_width, std::uint32_t meta_height,
    base::ByteView payload, std::uint8_t quality) {
  // FF D8 is the marker that starts every JPEG file, and it tells keyframes from TWJ1 payloads.
  if (payload.size() >= 2 && payload[0] == 0xFF && payload[1] == 0xD8) {
    auto fail = [](const std::string& why) {
      return std::unexpected(MediaError::payload("JPEG keyframe decode failed: " + why));
    };
    auto size = keyframe_header(payload);
    if (!size) return fail(size.error());
    // Decoding goes into the spare buffer, so a broken keyframe leaves the shown picture, its size
    // and the last frame id alone.
    scratch_.resize(std::size_t{size->width} * size->height * 3);
    auto decoded = jpeg::decode_rgb_into(payload, scratch_.data(), size->width, size->height,
                                         std::size_t{size->width} * 3);
    if (!decoded) return fail(decoded.error());
    std::swap(composed_, scratch_);
    width_ = size->width;
    height_ = size->height;
    base_valid_ = true;
    // The coded segments belong to the replaced picture and must not be reused, even at the same
    // size and quality.
    coded_.clear();
    last_frame_id_ = frame_id;
    return ComposedJpegFrame{base::to_bytes(payload), width_, height_, false};
  }
  if (!has_magic(payload)) {
    return std::unexpected(
        MediaError::payload("unrecognized video payload format (expected JPEG or TWJ1)"));
  }
  if (payload.size() <= 9) return std::unexpected(MediaError::payload("truncated TWJ1 header"));

  const std::uint32_t header_w = get_u16(payload.data() + 4);
  const std::uint32_t header_h = get_u16(payload.data() + 6);
  // After frame 7 only frame 8 applies, because a skipped delta would leave stale areas. The test
  // against the maximum keeps the increment from wrapping to 0, and a meta size of 0 means no
  // check on that side.
  const bool applies = base_valid_ && width_ > 0 && height_ > 0 &&
                       composed_.size() == std::size_t{width_} * height_ * 3 &&
                       header_w == width_ && header_h == height_ &&
                       (meta_width == 0 || meta_width == width_) &&
                       (meta_height == 0 || meta_height == height_) && last_frame_id_ &&
                       *last_frame_id_ != std::numeric_limits<std::uint64_t>::max() &&
                       frame_id == *last_frame_id_ + 1;
  if (!applies) {
    // Only a keyframe sets this again, so later deltas are refused too, even if their ids happen
    // to follow.
    base_valid_ = false;
    return std::nullopt;
  }

  struct Record {
    std::uint32_t x, y, w, h;
    base::ByteView jpeg;
  };
  std::vector<Record> records;
  const std::uint32_t count = get_u16(payload.data() + 8);
  // The count comes from the payload and is not relied on for memory. A record takes at least 12
  // bytes, so a 130-byte payload claiming 65535 records reserves room for 10.
  records.reserve(std::min<std::size_t>(count, payload.size() / 12));
  std::size_t at = 10;
  for (std::uint32_t n = 0; n < count; ++n) {
    // The offset never passes the end, as it starts at 10 in a payload of at least 10 bytes and
    // moves only over checked records, so this subtraction cannot wrap.
    if (payload.size() - at < 12) {
      return std::unexpected(MediaError::payload("truncated TWJ1 rect header"));
    }
    const std::uint8_t* p = payload.data() + at;
    Record r{get_u16(p), get_u16(p + 2), get_u16(p + 4), get_u16(p + 6), {}};
    const std::uint32_t len = get_u32(p + 8);
    if (payload.size() - at - 12 < len) {
      return std::unexpected(MediaError::payload("truncated TWJ1 crop JPEG payload"));
    }
    // All four values come from 16-bit fields, so the 32-bit sums cannot overflow.
    if (r.w == 0 || r.h == 0 || r.x + r.w > width_ || r.y + r.h > height_) {
      return std::unexpected(MediaError::payload(fmt::format(
          "TWJ1 rect out of bounds: ({},{}) {}x{} on {}x{}", r.x, r.y, r.w, r.h, width_, height_)));
    }
    r.jpeg = payload.subspan(at + 12, len);
    auto size = jpeg::read_size(r.jpeg);
    if (!size) {
      return std::unexpected(MediaError::payload("TWJ1 crop JPEG decode failed: " + size.error()));
    }
    if (size->width != r.w || size->height != r.h) {
      return std::unexpected(
          MediaError::payload(fmt::format("TWJ1 crop JPEG dimensions {}x{} mismatch header {}x{}",
                                          size->width, size->height, r.w, r.h)));
    }
    records.push_back(r);
    at += 12 + std::size_t{len};
  }

  // Decoded in place into a second picture-sized buffer, so a record that fails half-way leaves
  // the picture as it was and the memory held stays at two pictures whatever the record count.
  // Only the rectangles are copied over afterwards, in record order, so overlaps end as decoded.
  const std::size_t pitch = std::size_t{width_} * 3;
  if (!records.empty()) {
    // Outside the rectangles this buffer may hold leftovers of an earlier picture, which is why it
    // is not simply swapped in as for a keyframe.
    scratch_.resize(composed_.size());
    for (const auto& r : records) {
      auto ok = jpeg::decode_rgb_into(r.jpeg, scratch_.data() + r.y * pitch + std::size_t{r.x} * 3,
                                      r.w, r.h, pitch);
      if (!ok) {
        return std::unexpected(MediaError::payload("TWJ1 crop JPEG decode failed: " + ok.error()));
      }
    }
    for (const auto& r : records) {
      for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
        const std::size_t at = y * pitch + std::size_t{r.x} * 3;
        std::memcpy(composed_.data() + at, scratch_.data() + at, std::size_t{r.w} * 3);
      }
    }
  }
  // The id moves on together with the picture, before recoding, so an encode error below does not
  // stop the next delta from applying.
  last_frame_id_ = frame_id;
  // The picture is kept coded in segments of block rows: only the segments the rectangles touch
  // are coded again.
  const int q = std::clamp<std::uint8_t>(quality, 65, 85);
  base::Result<void, std::string> coded;
  // Segments coded for another size or quality cannot be mixed with new ones, so the whole picture
  // is coded then. Since quality is clamped first, a change from 90 to 100 leaves q at 85 and
  // forces nothing.
  if (!coded_.holds(width_, height_, q)) {
    coded = coded_.encode(composed_.data(), width_, height_, pitch, q);
  } else {
    // With no records and matching segments nothing is recoded, and the held file is returned as
    // it stands.
    for (const auto& r : records) {
      coded = coded_.update(composed_.data(), r.x, r.y, r.x + r.w, r.y + r.h, pitch);
      if (!coded) break;
    }
  }
  if (!coded) return std::unexpected(MediaError::image("JPEG encode failed: " + coded.error()));
  return ComposedJpegFrame{coded_.file(), width_, height_, true};
}

}  // namespace tarnwick::media
