/*
 * Checks how DpiCoordinateMapper turns a display id and a normalised position into physical,
 * logical and absolute coordinates, and how it joins displays into one desktop rectangle. The
 * expected numbers depend on each other: a position is first placed on its display, then measured
 * against the whole desktop to give an absolute value from 0 to 65535. The same display can
 * therefore give different absolute values when the list changes. The later tests feed in bad
 * scales, unknown ids and extreme geometry.
 */
#include "input/dpi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::input {
namespace {

using protocol::DisplayInfo;

// Whether x and y count as points or pixels is not stored here; the flag given to the mapper
// decides.
DisplayInfo display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h, float scale) {
  DisplayInfo d;
  d.id = id;
  d.origin_x = x;
  d.origin_y = y;
  d.width = w;
  d.height = h;
  d.scale_factor = scale;
  return d;
}

// A Retina main display (2880x1800 pixels, 1440x900 points) and a 1920x1080 display to its right
// at point origin (1440, 0).
const std::vector<DisplayInfo> kTwoDisplays{display(1, 0, 0, 2880, 1800, 2.0f),
                                            display(2, 1440, 0, 1920, 1080, 1.0f)};

TEST(DpiCoordinateMapper, MapsNormalisedPositions) {
  struct Case {
    const char* name;
    bool origins_in_points;
    std::uint32_t id;
    double nx, ny;
    MappedPoint want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"retina centre", true, 1, 0.5, 0.5, {1439.5, 899.5, 719.5, 449.5, 1, 28085, 32768}},
      {"second display origin", true, 2, 0, 0, {1440, 0, 1440, 0, 2, 28095, 0}},
      {"second display far corner", true, 2, 1, 1, {3359, 1079, 3359, 1079, 2, 65535, 39306}},
      {"norms clamped", true, 2, -1, 2, {1440, 1079, 1440, 1079, 2, 28095, 39306}},
      {"non-finite norms", true, 2, nan, inf, {1440, 1079, 1440, 1079, 2, 28095, 39306}},
      {"origins in pixels, logical divides by scale",
       false,
       1,
       1,
       1,
       {2879, 1799, 1439.5, 899.5, 1, 56170, 65535}},
  };
  for (const auto& c : cases) {
    const DpiCoordinateMapper mapper(kTwoDisplays, c.origins_in_points);
    const auto p = mapper.map_normalized(c.id, c.nx, c.ny);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.want) << c.name << ": physical " << p->physical_x << "," << p->physical_y
                          << " logical " << p->logical_x << "," << p->logical_y << " absolute "
                          << p->absolute_x << "," << p->absolute_y;
  }
}

// With one display the desktop is the display itself, so the centre gives 0.5 * 65535 = 32767.5,
// rounded to 32768, and not the 28085 of the two-display case.
TEST(DpiCoordinateMapper, SingleRetinaDisplayCentre) {
  const DpiCoordinateMapper mapper({display(7, 0, 0, 2880, 1800, 2.0f)}, true);
  const auto p = mapper.map_normalized(7, 0.5, 0.5);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (MappedPoint{1439.5, 899.5, 719.5, 449.5, 7, 32768, 32768}));
}

// With the scale taken as 1, logical equals physical: 100 + 799 = 899 across and 50 + 599 = 649
// down.
TEST(DpiCoordinateMapper, UnusableScaleCountsAsOne) {
  for (const float scale : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()}) {
    const DpiCoordinateMapper mapper({display(3, 100, 50, 800, 600, scale)}, true);
    EXPECT_EQ(mapper.virtual_desktop_bounds(), (DesktopBounds{100, 50, 800, 600})) << scale;
    const auto p = mapper.map_normalized(3, 1, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->physical_x, 899);
    EXPECT_EQ(p->logical_x, 899);
    EXPECT_EQ(p->logical_y, 649);
  }
}

// An id that is not listed is an error, with no fallback to another display; an empty list has no
// bounds at all.
TEST(DpiCoordinateMapper, UnknownDisplayAndEmptyList) {
  const DpiCoordinateMapper mapper(kTwoDisplays, true);
  EXPECT_EQ(mapper.map_normalized(9, 0.5, 0.5).error(), InputError::display_not_found(9));
  const DpiCoordinateMapper empty({}, true);
  EXPECT_EQ(empty.virtual_desktop_bounds(), std::nullopt);
  EXPECT_EQ(empty.map_normalized(0, 0, 0).error(), InputError::display_not_found(0));
}

TEST(DpiCoordinateMapper, VirtualDesktopBounds) {
  struct Case {
    const char* name;
    std::vector<DisplayInfo> displays;
    bool origins_in_points;
    DesktopBounds want;
  };
  const auto max = std::numeric_limits<std::int32_t>::max();
  const auto min = std::numeric_limits<std::int32_t>::min();
  // The negative origins give a width of 1920 + 1280 = 3200 and a height of 1080 + 200 = 1280. An
  // origin of -3 points at scale 1.5 is -4.5 pixels, rounded to -5. Saturation can also shrink a
  // size: with its origin pushed to the i32 maximum, a display 10 wide is expected to report a
  // width of 1.
  const Case cases[] = {
      {"two displays, points", kTwoDisplays, true, {0, 0, 3360, 1800}},
      {"two displays, pixels", kTwoDisplays, false, {0, 0, 3360, 1800}},
      {"left of and above the main display",
       {display(1, 0, 0, 1920, 1080, 1), display(2, -1280, -200, 1280, 1024, 1)},
       true,
       {-1280, -200, 3200, 1280}},
      {"scaled origin rounds halves away from zero",
       {display(1, -3, 0, 10, 10, 1.5f)},
       true,
       {-5, 0, 10, 10}},
      {"zero size is one", {display(1, 5, 5, 0, 1, 1)}, true, {5, 5, 1, 1}},
      {"saturates at the i32 limits",
       {display(1, min, 0, 4000000000u, 10, 1), display(2, max, 0, 4000000000u, 10, 1)},
       true,
       {min, 0, static_cast<std::uint32_t>(max), 10}},
      {"huge scale saturates the origin",
       {display(1, 1 << 30, 0, 10, 10, 1e9f)},
       true,
       {max, 0, 1, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DpiCoordinateMapper(c.displays, c.origins_in_points).virtual_desktop_bounds(), c.want)
        << c.name;
  }
}

TEST(DpiCoordinateMapper, ExtremeGeometryStaysInRange) {
  const auto max = std::numeric_limits<std::int32_t>::max();
  // Dividing 4000000000 pixels by a scale of 1e-30 gives about 4e39, which is beyond the range of
  // float but fits in a double.
  const DpiCoordinateMapper mapper(
      {display(1, max, max, 4000000000u, 4000000000u, 1e-30f), display(2, 0, 0, 0, 0, 1)}, true);
  for (const auto id : {1u, 2u}) {
    const auto p = mapper.map_normalized(id, 1, 1);
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::isfinite(p->logical_x) && std::isfinite(p->physical_y));
    EXPECT_LE(p->absolute_x, 65535u);
    EXPECT_LE(p->absolute_y, 65535u);
  }
}

}  // namespace
}  // namespace tarnwick::input
