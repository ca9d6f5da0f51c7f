/* The floor of a splash screen: the least a program must do to put a JPEG
 * picture on an X screen. It opens the display, maps a window of the
 * screen's size, decodes the picture with libjpeg (straight into the
 * screen's 32-bit layout), puts it centred, flushes and waits for a signal.
 *
 *   floor PICTURE.jpg
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <jpeglib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(NULL);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width,
                                (unsigned)height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                0, NULL);
  XMapWindow(display, window);

  FILE* file = fopen(argv[1], "rb");
  if (!file) return 1;
  struct jpeg_decompress_struct info;
  struct jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&info);
  const unsigned w = info.output_width, h = info.output_height;
  char* pixels = malloc((size_t)w * h * 4);
  while (info.output_scanline < h) {
    JSAMPROW row = (JSAMPROW)(pixels + (size_t)info.output_scanline * w * 4);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  fclose(file);

  XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                               (unsigned)DefaultDepth(display, screen), ZPixmap, 0, pixels, w, h,
                               32, 0);
  XPutImage(display, window, DefaultGC(display, screen), image, 0, 0, width / 2 - (int)w / 2,
            height / 2 - (int)h / 2, w, h);
  XFlush(display);
  for (;;) pause();
}
