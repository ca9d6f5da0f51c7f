// Stand-in for the handset GPU driver's PVRTC support, for Mesa, which has
// none. Preloaded into a GL program (LD_PRELOAD), it adds
// GL_IMG_texture_compression_pvrtc to the extension string and takes
// glCompressedTexImage2D for the four PVRTC formats as a driver does: the
// call is checked (format, power-of-two sides, imageSize of exactly that
// level), a refused one records its error for glGetError and changes nothing,
// an accepted one is decoded and uploaded as RGBA. Other formats go to Mesa.
// Tests and the demo only; never part of the handset's image.
#pragma once

extern "C" {
// PVRTC images accepted and uploaded so far in this process.
unsigned long lumivane_pvrtc_driver_uploads(void);
// PVRTC calls refused with an error so far in this process.
unsigned long lumivane_pvrtc_driver_refusals(void);
}
