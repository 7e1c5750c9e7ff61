// Draws the application's SVG icon as a PNG of one size, for desktops whose menus and docks look
// for the hicolor theme's fixed sizes rather than its scalable icon. Used by the build only.
//   tarnwick-icon-render <icon.svg> <size> <out.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <icon.svg> <size> <out.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0 || size > 1024) {
    std::fprintf(stderr, "size out of range: %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error != nullptr ? error->message : "unreadable");
    return 1;
  }
  const bool saved = gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr) != 0;
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", argv[3], error != nullptr ? error->message : "not written");
    return 1;
  }
  return 0;
}
