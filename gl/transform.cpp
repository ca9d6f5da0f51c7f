/*
 * Zooming accumulates over calls, while rotation overwrites its own elements and relies on
 * model_reset for the rest of the matrix.
 */
#include "gl/transform.h"

#include <cmath>
#include <initializer_list>

float model_matrix[16];

void model_reset() {
  for (int i = 0; i < 16; ++i) model_matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void matrix_zoom(float (&m)[16], float amount) {
  for (int i : {0, 5, 10}) m[i] = 1.0f;
  for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 11, 14}) m[i] = 0.0f;
  const float half = amount * 0.5f;
  // From the identity, an amount of -0.5 leaves -0.25 in x and y and 0.5 in w, so the centre stays
  // put: (0.5 - 0.25) / 0.5 = 0.5.
  m[12] = m[12] + half;
  m[13] = m[13] + half;
  m[15] = m[15] + amount;
}

void model_rotate_z(float angle, float pivot_x, float pivot_y, float pivot_z) {
  float (&m)[16] = model_matrix;
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  m[0] = c;
  m[1] = s;
  m[4] = -s;
  m[5] = c;
  // p - R p, term by term from the left.
  m[12] = pivot_x - c * pivot_x + s * pivot_y - m[8] * pivot_z;
  m[13] = pivot_y - s * pivot_x - c * pivot_y - m[9] * pivot_z;
  m[14] = pivot_z - m[2] * pivot_x - m[6] * pivot_y - m[10] * pivot_z;
}

void matrix_multiply(const float (&a)[16], const float (&b)[16], float (&out)[16]) {
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      // Stored while a and b are still being read, so out must not be either of them.
      out[column * 4 + row] = sum;
    }
  }
}
