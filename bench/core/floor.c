/* The floor of a splash screen: the least a program must do to put a JPEG
 * picture on an X screen. It opens the display, maps a window of the
 * screen's size, decodes the picture with libjpeg (straight into the
 * screen's 32-bit layout), puts it centred, flushes and waits for a signal.
 *
 * With --bus it also does the least a boot's order asks for between the
 * picture and its put: it joins the system bus at ADDRESS ("unix:path=..."),
 * sends the display-on request to the mode-control daemon and awaits its
 * answer, over a few lines of the wire protocol of its own (no library, so
 * no pages beyond these). After the put it writes what the bus cost on
 * standard error:
 *   bus connect+auth MS hello MS display-on MS
 *
 *   floor [--bus ADDRESS] PICTURE.jpg
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* ---- The bus step: one little-endian method call, its answer awaited ---- */

struct writer {
  unsigned char bytes[512];
  size_t size;
};

static void put_pad(struct writer* w, size_t align) {
  while (w->size % align) w->bytes[w->size++] = 0;
}

static void put_u32(struct writer* w, uint32_t v) {
  put_pad(w, 4);
  memcpy(w->bytes + w->size, &v, 4);
  w->size += 4;
}

/* A header field holding a string ('s') or an object path ('o'). */
static void put_field(struct writer* w, unsigned char code, char type, const char* value) {
  put_pad(w, 8);
  w->bytes[w->size++] = code;
  w->bytes[w->size++] = 1;
  w->bytes[w->size++] = (unsigned char)type;
  w->bytes[w->size++] = 0;
  const size_t length = strlen(value);
  put_u32(w, (uint32_t)length);
  memcpy(w->bytes + w->size, value, length + 1);
  w->size += length + 1;
}

static size_t method_call(unsigned char* out, uint32_t serial, const char* destination,
                          const char* path, const char* interface, const char* member) {
  struct writer w = {{'l', 1, 0, 1}, 4};
  put_u32(&w, 0); /* no body */
  put_u32(&w, serial);
  put_u32(&w, 0); /* the fields' length, known below */
  const size_t fields = w.size;
  put_field(&w, 1, 'o', path);
  put_field(&w, 2, 's', interface);
  put_field(&w, 3, 's', member);
  put_field(&w, 6, 's', destination);
  const uint32_t length = (uint32_t)(w.size - fields);
  memcpy(w.bytes + 12, &length, 4);
  put_pad(&w, 8);
  memcpy(out, w.bytes, w.size);
  return w.size;
}

static uint32_t get_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

/* Reads messages until the answer (return or error) to `serial`; the bus's
 * signals are skipped. Only the reply-serial field is read; the daemon's
 * answers hold no other field types than s, o, g and u. */
static int await_answer(int fd, uint32_t serial) {
  static unsigned char buffer[1 << 16];
  static size_t have = 0;
  for (;;) {
    while (have >= 16) {
      if (buffer[0] != 'l') return -1;
      const size_t fields_end = 16 + get_u32(buffer + 12);
      const size_t total = ((fields_end + 7) & ~(size_t)7) + get_u32(buffer + 4);
      if (total > sizeof buffer) return -1;
      if (have < total) break;
      uint32_t reply_serial = 0;
      for (size_t at = 16; at + 4 <= fields_end;) {
        const unsigned char code = buffer[at], type = buffer[at + 2];
        at += 4;
        if (type == 'u') {
          if (code == 5) reply_serial = get_u32(buffer + at);
          at += 4;
        } else if (type == 's' || type == 'o') {
          at += 4 + get_u32(buffer + at) + 1;
        } else if (type == 'g') {
          at += 1 + buffer[at] + 1;
        } else {
          return -1;
        }
        at = (at + 7) & ~(size_t)7;
      }
      const unsigned char kind = buffer[1];
      memmove(buffer, buffer + total, have - total);
      have -= total;
      if ((kind == 2 || kind == 3) && reply_serial == serial) return kind == 2 ? 0 : 1;
    }
    const ssize_t n = read(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
}

static int bus_display_on(const char* address, double ms[3]) {
  const char* path = strstr(address, "unix:path=");
  if (!path) return -1;
  path += strlen("unix:path=");
  struct sockaddr_un socket_address = {.sun_family = AF_UNIX};
  const size_t path_length = strcspn(path, ",;");
  if (path_length >= sizeof socket_address.sun_path) return -1;
  memcpy(socket_address.sun_path, path, path_length);

  const double start = now_ms();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&socket_address, sizeof socket_address) != 0) return -1;
  char auth[64];
  const unsigned uid = (unsigned)getuid();
  char digits[16];
  const int count = snprintf(digits, sizeof digits, "%u", uid);
  int length = snprintf(auth, sizeof auth, "%cAUTH EXTERNAL ", 0);
  for (int i = 0; i < count; ++i) length += snprintf(auth + length, sizeof auth - (size_t)length, "%02x", digits[i]);
  length += snprintf(auth + length, sizeof auth - (size_t)length, "\r\n");
  if (write(fd, auth, (size_t)length) != length) return -1;
  char line[256];
  size_t got = 0;
  while (got < 2 || memcmp(line + got - 2, "\r\n", 2) != 0) {
    if (got == sizeof line || read(fd, line + got, 1) != 1) return -1;
    ++got;
  }
  if (memcmp(line, "OK ", 3) != 0) return -1;
  const double authenticated = now_ms();

  unsigned char message[512];
  memcpy(message, "BEGIN\r\n", 7);
  size_t size = 7 + method_call(message + 7, 1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "Hello");
  if (write(fd, message, size) != (ssize_t)size || await_answer(fd, 1) != 0) return -1;
  const double joined = now_ms();

  size = method_call(message, 2, "com.tarvo.vantor", "/com/tarvo/vantor/request",
                     "com.tarvo.vantor.request", "req_display_state_on");
  if (write(fd, message, size) != (ssize_t)size || await_answer(fd, 2) < 0) return -1;
  const double answered = now_ms();
  ms[0] = authenticated - start;
  ms[1] = joined - authenticated;
  ms[2] = answered - joined;
  return fd;
}

int main(int argc, char** argv) {
  const char* bus = NULL;
  if (argc == 4 && strcmp(argv[1], "--bus") == 0) {
    bus = argv[2];
  } else if (argc != 2) {
    return 2;
  }
  const char* picture = argv[argc - 1];
  Display* display = XOpenDisplay(NULL);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width,
                                (unsigned)height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                0, NULL);
  XMapWindow(display, window);

  FILE* file = fopen(picture, "rb");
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

  double bus_ms[3];
  if (bus && bus_display_on(bus, bus_ms) < 0) return 1;

  XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                               (unsigned)DefaultDepth(display, screen), ZPixmap, 0, pixels, w, h,
                               32, 0);
  XPutImage(display, window, DefaultGC(display, screen), image, 0, 0, width / 2 - (int)w / 2,
            height / 2 - (int)h / 2, w, h);
  XFlush(display);
  if (bus) fprintf(stderr, "bus connect+auth %.3f hello %.3f display-on %.3f\n", bus_ms[0], bus_ms[1], bus_ms[2]);
  for (;;) pause();
}
