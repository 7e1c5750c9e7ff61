/*
 * Turns a position given as fractions of one display into desktop pixels, points and a 0..65535
 * position across the whole virtual desktop. The mapping finds the display, brings its origin to
 * pixels, and then measures the pixel result against the union of all displays. Both steps convert
 * origins through the same helper, so the point and the bounds share one pixel space. Arithmetic
 * saturates instead of overflowing.
 */
#include "input/dpi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::input {
namespace {

using I32 = std::numeric_limits<std::int32_t>;

// The range checks come before the cast because converting an out-of-range double to an integer is
// undefined behaviour.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(I32::min())) return I32::min();
  if (v >= static_cast<double>(I32::max())) return I32::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, I32::min(), I32::max()));
}

bool usable_scale(float s) { return std::isfinite(s) && s > 0; }

double clamp_unit(double v) {
  if (!(v >= 0)) return 0;  // also NaN
  return v > 1 ? 1 : v;
}

struct PixelOrigin {
  std::int32_t x;
  std::int32_t y;
};

// With origins in points, an origin of 1440 at scale 2 becomes pixel 2880; an unusable scale
// leaves the origin unscaled.
PixelOrigin pixel_origin(const protocol::DisplayInfo& d, bool origins_in_points) {
  if (origins_in_points && usable_scale(d.scale_factor)) {
    const double s = d.scale_factor;
    // std::round rounds halves away from zero.
    return {saturate_i32(std::round(s * d.origin_x)), saturate_i32(std::round(s * d.origin_y))};
  }
  return {d.origin_x, d.origin_y};
}

// Dividing by extent - 1 puts the last pixel on 65535: with extent 1920, offset 1919 gives 65535
// and 960 gives 32785. The minimum span of 1 prevents division by zero.
std::uint32_t to_absolute(double offset, std::uint32_t extent) {
  const double span = std::max<double>(static_cast<double>(extent) - 1, 1);
  const double v = std::round(offset * 65535.0 / span);
  if (!(v >= 0)) return 0;
  return v > 65535 ? 65535 : static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<DesktopBounds> DpiCoordinateMapper::virtual_desktop_bounds() const {
  if (displays_.empty()) return std::nullopt;
  // Inverted extremes, so the first display replaces all four.
  std::int32_t x = I32::max(), y = I32::max(), right = I32::min(), bottom = I32::min();
  for (const auto& d : displays_) {
    const auto o = pixel_origin(d, origins_in_points_);
    x = std::min(x, o.x);
    y = std::min(y, o.y);
    right = std::max(right, saturate_i32(std::int64_t{o.x} + d.width));
    bottom = std::max(bottom, saturate_i32(std::int64_t{o.y} + d.height));
  }
  const auto extent = [](std::int32_t hi, std::int32_t lo) {
    const std::int32_t v = saturate_i32(std::int64_t{hi} - lo);
    return v < 2 ? 1u : static_cast<std::uint32_t>(v);
  };
  return DesktopBounds{x, y, extent(right, x), extent(bottom, y)};
}

InputResult<MappedPoint> DpiCoordinateMapper::map_normalized(std::uint32_t display_id,
                                                             double norm_x, double norm_y) const {
  const auto it = std::find_if(displays_.begin(), displays_.end(),
                               [&](const auto& d) { return d.id == display_id; });
  if (it == displays_.end()) return std::unexpected(InputError::display_not_found(display_id));
  const auto& d = *it;
  const double nx = clamp_unit(norm_x);
  const double ny = clamp_unit(norm_y);
  const auto o = pixel_origin(d, origins_in_points_);
  const double w = d.width;
  const double h = d.height;
  const double s = usable_scale(d.scale_factor) ? d.scale_factor : 1.0;

  MappedPoint p;
  p.display_id = d.id;
  // Fraction 1 lands on the last pixel, not one past it: 1919 for width 1920 at origin 0.
  p.physical_x = nx * (w > 0 ? w - 1 : 0) + o.x;
  p.physical_y = ny * (h > 0 ? h - 1 : 0) + o.y;
  if (origins_in_points_) {
    p.logical_x = nx * std::max(std::max(w / s, 1.0) - 1, 0.0) + d.origin_x;
    p.logical_y = ny * std::max(std::max(h / s, 1.0) - 1, 0.0) + d.origin_y;
  } else {
    p.logical_x = p.physical_x / s;
    p.logical_y = p.physical_y / s;
  }
  // A non-empty list always has bounds.
  const auto b = *virtual_desktop_bounds();
  // Subtracting the desktop's left edge keeps offsets non-negative when a display has a negative
  // origin.
  p.absolute_x = to_absolute(p.physical_x - b.x, b.width);
  p.absolute_y = to_absolute(p.physical_y - b.y, b.height);
  return p;
}

}  // namespace tarnwick::input
