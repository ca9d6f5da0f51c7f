// 4x4 column-major matrix helpers for the moving quads.
#pragma once

extern float model_matrix[16];

void model_reset();
// Zooms about the centre of the unit square through the homogeneous w:
// resets rotation and scale, adds amount / 2 to the x and y translation and
// amount to w. A negative amount enlarges.
void matrix_zoom(float (&matrix)[16], float amount);
// Replaces the rotation of model_matrix by a turn of `angle` radians about z
// around the pivot; element 15 is left as it is.
void model_rotate_z(float angle, float pivot_x, float pivot_y, float pivot_z);

// out = a x b (b applies to the vertex first), in single precision.
void matrix_multiply(const float (&a)[16], const float (&b)[16], float (&out)[16]);
