// The matrix helpers against their defining numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gl/gl_context.h"
#include "gl/spinner.h"
#include "gl/transform.h"

namespace {

using Matrix = float[16];

// M x (x, y, 0, 1), divided by w.
void apply(const Matrix& m, float x, float y, float& out_x, float& out_y, float& out_w) {
  const float px = m[0] * x + m[4] * y + m[12];
  const float py = m[1] * x + m[5] * y + m[13];
  out_w = m[3] * x + m[7] * y + m[15];
  out_x = px / out_w;
  out_y = py / out_w;
}

void expect_identity_except(const Matrix& m, std::initializer_list<int> skipped) {
  for (int i = 0; i < 16; ++i) {
    if (std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
    EXPECT_EQ(m[i], i % 5 == 0 ? 1.0f : 0.0f) << "element " << i;
  }
}

TEST(Transform, ResetGivesTheIdentity) {
  for (float& element : model_matrix) element = 7.0f;
  model_reset();
  expect_identity_except(model_matrix, {});
}

TEST(Transform, ZoomAfterReset) {
  model_reset();
  matrix_zoom(model_matrix, -0.05f);
  EXPECT_FLOAT_EQ(model_matrix[12], -0.025f);
  EXPECT_FLOAT_EQ(model_matrix[13], -0.025f);
  EXPECT_FLOAT_EQ(model_matrix[15], 0.95f);
  expect_identity_except(model_matrix, {12, 13, 15});
}

TEST(Transform, ZoomSetsEverythingButTranslationAndWBack) {
  float m[16];
  for (int i = 0; i < 16; ++i) m[i] = float(i) + 0.5f;
  matrix_zoom(m, 0.0f);
  expect_identity_except(m, {12, 13, 15});
  EXPECT_EQ(m[12], 12.5f);
  EXPECT_EQ(m[13], 13.5f);
  EXPECT_EQ(m[15], 15.5f);
}

TEST(Transform, ThreeZoomsKeepTheCentre) {
  float m[16];
  model_reset();
  std::copy(std::begin(model_matrix), std::end(model_matrix), m);
  for (int i = 0; i < 3; ++i) matrix_zoom(m, -0.012f);
  EXPECT_NEAR(m[15], 0.964f, 1e-6f);
  EXPECT_NEAR(m[12], -0.018f, 1e-6f);
  EXPECT_NEAR(m[13], -0.018f, 1e-6f);
  float x, y, w;
  apply(m, 0.5f, 0.5f, x, y, w);
  EXPECT_NEAR(x, 0.5f, 1e-6f);
  EXPECT_NEAR(y, 0.5f, 1e-6f);
  apply(m, 1.0f, 0.5f, x, y, w);  // enlarged about the centre by 1 / 0.964
  EXPECT_NEAR(x, 0.5f + 0.5f / 0.964f, 1e-5f);
}

TEST(Transform, RotationByZeroIsTheIdentity) {
  model_reset();
  model_rotate_z(0.0f, 0.5f, 0.5f, 0.0f);
  expect_identity_except(model_matrix, {});
}

TEST(Transform, QuarterTurnAboutTheQuadCentre) {
  model_reset();
  model_rotate_z(std::numbers::pi_v<float> / 2, 0.5f, 0.5f, 0.0f);
  EXPECT_NEAR(model_matrix[0], 0.0f, 1e-6f);
  EXPECT_EQ(model_matrix[1], 1.0f);
  EXPECT_EQ(model_matrix[4], -1.0f);
  EXPECT_NEAR(model_matrix[12], 1.0f, 1e-6f);
  EXPECT_NEAR(model_matrix[13], 0.0f, 1e-6f);
  float x, y, w;
  apply(model_matrix, 0.5f, 0.5f, x, y, w);
  EXPECT_NEAR(x, 0.5f, 1e-6f);
  EXPECT_NEAR(y, 0.5f, 1e-6f);
  apply(model_matrix, 1.0f, 0.5f, x, y, w);
  EXPECT_NEAR(x, 0.5f, 1e-6f);
  EXPECT_NEAR(y, 1.0f, 1e-6f);
}

TEST(Transform, RotationLeavesWAlone) {
  model_reset();
  model_matrix[15] = 0.7f;
  model_rotate_z(1.0f, 0.5f, 0.5f, 0.0f);
  EXPECT_EQ(model_matrix[15], 0.7f);
  // The pivot stays in place before the division by w only.
  const float px = model_matrix[0] * 0.5f + model_matrix[4] * 0.5f + model_matrix[12];
  EXPECT_NEAR(px, 0.5f, 1e-6f);
  float x, y, w;
  apply(model_matrix, 0.5f, 0.5f, x, y, w);
  EXPECT_NEAR(x, 0.5f / 0.7f, 1e-5f);
}

TEST(Transform, MultiplyAppliesTheRightFactorFirst) {
  float zoom[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  matrix_zoom(zoom, -0.03f);
  float product[16];
  matrix_multiply(ndc_matrix, zoom, product);
  // The unit square's corners, zoomed about its centre and then mapped to
  // clip space, land just outside the window: 1 / 0.97 of it.
  float x, y, w;
  apply(product, 1.0f, 1.0f, x, y, w);
  EXPECT_NEAR(x, 1.0f / 0.97f, 1e-5f);
  EXPECT_NEAR(y, 1.0f / 0.97f, 1e-5f);
  apply(product, 0.0f, 0.0f, x, y, w);
  EXPECT_NEAR(x, -1.0f / 0.97f, 1e-5f);
}

// Every product is rounded to float before it is added, on every machine:
// a fused multiply-add (ARM VFPv4, x86 FMA) would keep the product's low bits
// and give the first element 2^-11 + 2^-24 instead of 2^-11.
TEST(Transform, MultiplyRoundsEachProductBeforeTheSum) {
  const float e = std::ldexp(1.0f, -12);
  float a[16] = {-1, 0, 0, 0, 1 + e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  float b[16] = {1, 1 + e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  float product[16];
  matrix_multiply(a, b, product);
  EXPECT_EQ(product[0], std::ldexp(1.0f, -11));
}

// A turn about a pivot that is not the origin leaves the pivot where it is
// and turns every other point about it (a small angle about a pivot between
// whole numbers, where rounding shows first).
TEST(Transform, RotationKeepsItsPivotInPlace) {
  const float e = std::ldexp(1.0f, -12);
  const float px = 1 + e, py = 1 - e;
  for (float angle : {0.001f, 0.5f, -2.0f}) {
    SCOPED_TRACE(angle);
    model_reset();
    model_rotate_z(angle, px, py, 0.0f);
    float x, y, w;
    apply(model_matrix, px, py, x, y, w);
    EXPECT_NEAR(x, px, 1e-6f);
    EXPECT_NEAR(y, py, 1e-6f);
    // One unit to the right of the pivot goes to (cos, sin) from it.
    apply(model_matrix, px + 1, py, x, y, w);
    EXPECT_NEAR(x - px, std::cos(angle), 1e-6f);
    EXPECT_NEAR(y - py, std::sin(angle), 1e-6f);
  }
}

// The spinner's turning square on a 854 x 480 window: 305 pixels a side,
// its centre 7.625 pixels left of and below the window centre.
TEST(SpinnerPlacement, SquareSizeAndCentreOn854x480) {
  struct Case {
    float width, height;
  };
  for (const Case& c : {Case{854, 480}, Case{480, 854}, Case{1024, 600}}) {
    float placement[16];
    spinner_placement(c.width, c.height, placement);
    EXPECT_EQ(placement[0], 0.5f);
    EXPECT_EQ(placement[5], (c.width * 0.5f) / c.height);
    EXPECT_EQ(placement[12], -0.375f);
    EXPECT_EQ(placement[13], (c.width * -0.375f) / c.height);
    EXPECT_EQ(placement[15], 1.0f);
    model_reset();
    model_matrix[15] = 0.7f;
    model_rotate_z(0.0f, 0.5f, 0.5f, 0.0f);
    float product[16];
    matrix_multiply(placement, model_matrix, product);
    // Corners (0, 0) and (1, 1) and the centre, in window pixels (y up).
    auto to_pixels = [&](float ux, float uy, float& px, float& py) {
      float x, y, w;
      apply(product, ux, uy, x, y, w);
      px = (x + 1) / 2 * c.width;
      py = (y + 1) / 2 * c.height;
    };
    float x0, y0, x1, y1, cx, cy;
    to_pixels(0, 0, x0, y0);
    to_pixels(1, 1, x1, y1);
    to_pixels(0.5f, 0.5f, cx, cy);
    EXPECT_NEAR(x1 - x0, c.width / 2.8f, 1e-2f);
    EXPECT_NEAR(y1 - y0, c.width / 2.8f, 1e-2f);
    EXPECT_NEAR(c.width / 2 - cx, c.width / 112, 1e-3f);
    EXPECT_NEAR(c.height / 2 - cy, c.width / 112, 1e-3f);
    if (c.width == 854) {
      EXPECT_NEAR(x1 - x0, 305.0f, 1e-2f);
      EXPECT_NEAR(c.width / 2 - cx, 7.625f, 1e-3f);
    }
  }
}

}  // namespace
