// Draws the application icon (a white tooth on a teal rounded square) and writes,
// at build time, the packaging PNGs, the Windows icon file (molavestra-viza.ico, for the
// program's resources and the installer) and a C++ source holding the 16x16 RGBA
// default window icon, so the program reads no icon file at run time.
//
// usage: make_icons <png-output-folder> <generated-source.cpp>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The tooth outline in a 100x100 box: crown with two lobes, two roots.
void tooth_path(cairo_t* cr) {
  cairo_move_to(cr, 50, 25);
  cairo_curve_to(cr, 42, 16, 23, 14, 20, 31);
  cairo_curve_to(cr, 17, 43, 22, 53, 26, 61);
  cairo_curve_to(cr, 29, 71, 30, 85, 35, 88);
  cairo_curve_to(cr, 41, 91, 42, 80, 44, 72);
  cairo_curve_to(cr, 46, 65, 54, 65, 56, 72);
  cairo_curve_to(cr, 58, 80, 59, 91, 65, 88);
  cairo_curve_to(cr, 70, 85, 71, 71, 74, 61);
  cairo_curve_to(cr, 78, 53, 83, 43, 80, 31);
  cairo_curve_to(cr, 77, 14, 58, 16, 50, 25);
  cairo_close_path(cr);
}

cairo_surface_t* draw(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size / 100.0;
  cairo_scale(cr, s, s);

  // Rounded square background.
  double r = 20, x = 2, y = 2, w = 96, h = 96;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.09, 0.49, 0.55);
  cairo_fill(cr);

  tooth_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  if (size >= 32) {
    cairo_set_line_width(cr, 2.5);
    cairo_set_source_rgb(cr, 0.05, 0.30, 0.35);
    cairo_stroke(cr);
  } else {
    cairo_new_path(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<std::vector<unsigned char>*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// An .ico whose images are PNG data, one per size (Windows reads those since Vista).
bool write_ico(const std::string& path, std::initializer_list<int> sizes) {
  std::vector<std::vector<unsigned char>> images;
  for (int size : sizes) {
    cairo_surface_t* surface = draw(size);
    images.emplace_back();
    bool drawn = cairo_surface_write_to_png_stream(surface, append_bytes, &images.back()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!drawn) return false;
  }
  std::vector<unsigned char> file;
  auto u16 = [&file](unsigned value) {
    file.push_back(value & 0xff);
    file.push_back((value >> 8) & 0xff);
  };
  auto u32 = [&u16](unsigned value) {
    u16(value & 0xffff);
    u16(value >> 16);
  };
  u16(0);  // reserved
  u16(1);  // icon
  u16(static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  auto size = sizes.begin();
  for (const auto& image : images) {
    file.push_back(static_cast<unsigned char>(*size >= 256 ? 0 : *size));  // 0 means 256
    file.push_back(static_cast<unsigned char>(*size >= 256 ? 0 : *size));
    file.push_back(0);  // no palette
    file.push_back(0);
    u16(1);   // planes
    u16(32);  // bits per pixel
    u32(static_cast<unsigned>(image.size()));
    u32(offset);
    offset += static_cast<unsigned>(image.size());
    ++size;
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icons <png-folder> <source.cpp>\n");
    return 2;
  }
  std::string folder = argv[1];
  struct Png {
    const char* name;
    int size;
  };
  for (Png png : {Png{"32x32.png", 32}, Png{"128x128.png", 128}, Png{"128x128@2x.png", 256}, Png{"256x256.png", 256}}) {
    cairo_surface_t* surface = draw(png.size);
    std::string path = folder + "/" + png.name;
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
      return 1;
    }
    cairo_surface_destroy(surface);
  }

  const std::string ico = folder + "/molavestra-viza.ico";
  // Every size Windows asks for at 100 to 250 % (small icons 16 to 40, large 32 to 64,
  // Explorer's views 256), each drawn for its size rather than scaled by the system.
  if (!write_ico(ico, {16, 20, 24, 32, 40, 48, 64, 256})) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", ico.c_str());
    return 1;
  }

  // 16x16 straight RGBA from cairo's premultiplied native-endian ARGB.
  cairo_surface_t* small = draw(16);
  const unsigned char* data = cairo_image_surface_get_data(small);
  int stride = cairo_image_surface_get_stride(small);
  std::ofstream out(argv[2]);
  out << "// Generated by make_icons at build time.\n#include \"app/default_icon.h\"\n\n"
         "namespace molavestra {\n\nconst std::uint8_t kDefaultIconRgba[16 * 16 * 4] = {\n";
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 16; ++col) {
      unsigned pixel = *reinterpret_cast<const unsigned*>(data + row * stride + col * 4);
      unsigned a = pixel >> 24, red = (pixel >> 16) & 0xff, green = (pixel >> 8) & 0xff, blue = pixel & 0xff;
      auto unpremultiply = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      out << unpremultiply(red) << ',' << unpremultiply(green) << ',' << unpremultiply(blue) << ',' << a << ',';
    }
    out << '\n';
  }
  out << "};\n\n}  // namespace molavestra\n";
  cairo_surface_destroy(small);
  return out.good() ? 0 : 1;
}
