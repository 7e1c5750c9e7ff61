#pragma once
// Normalised pointer positions (fractions of one display) to desktop coordinates.
#include <cstdint>
#include <optional>
#include <vector>

#include "input/error.hpp"
#include "protocol/display.hpp"

namespace tarnwick::input {

struct MappedPoint {
  double physical_x = 0;  // pixels on the virtual desktop
  double physical_y = 0;
  double logical_x = 0;  // points
  double logical_y = 0;
  std::uint32_t display_id = 0;
  std::uint32_t absolute_x = 0;  // 0..65535 across the whole virtual desktop
  std::uint32_t absolute_y = 0;

  bool operator==(const MappedPoint&) const = default;
};

// The virtual desktop in pixels.
struct DesktopBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DesktopBounds&) const = default;
};

// Immutable. With origins_in_points, display origins are global points and sizes are pixels (the
// injector's case); otherwise origins and sizes are all pixels.
class DpiCoordinateMapper {
 public:
  DpiCoordinateMapper() = default;
  DpiCoordinateMapper(std::vector<protocol::DisplayInfo> displays, bool origins_in_points)
      : displays_(std::move(displays)), origins_in_points_(origins_in_points) {}

  // Norms are clamped to 0..1 (not-a-number counts as 0). DisplayNotFound for an unknown id.
  InputResult<MappedPoint> map_normalized(std::uint32_t display_id, double norm_x,
                                          double norm_y) const;
  // None for an empty display list.
  std::optional<DesktopBounds> virtual_desktop_bounds() const;

  const std::vector<protocol::DisplayInfo>& displays() const { return displays_; }
  bool origins_in_points() const { return origins_in_points_; }

 private:
  std::vector<protocol::DisplayInfo> displays_;
  bool origins_in_points_ = false;
};

}  // namespace tarnwick::input
