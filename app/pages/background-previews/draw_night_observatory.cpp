// Draws the preview of the built-in "night-observatory" background at build
// time: a starry sky over hills with an observatory dome, written as JPEG.
//   draw-night-observatory OUTPUT.jpg
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

struct Color {
  double r, g, b;
};

Color mix(Color a, Color b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A small fixed generator: the same picture at every build.
struct Random {
  uint32_t state = 0x6f6d6272u;
  double next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state & 0xffffff) / double(0x1000000);
  }
};

double smooth(double edge0, double edge1, double x) {
  double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Height of the far and near hills (pixels from the top) at column x.
double farHill(double x) { return 262 + 14 * std::sin(x / 97.0) + 9 * std::sin(x / 41.0 + 1.3); }
double nearHill(double x) { return 292 + 18 * std::sin(x / 150.0 + 2.0) + 6 * std::sin(x / 33.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  std::vector<Color> image(kWidth * kHeight);
  const Color zenith{8, 10, 32}, horizon{58, 40, 92}, glow{120, 78, 120};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double t = y / double(kHeight);
      Color sky = mix(zenith, horizon, std::pow(t, 1.6));
      sky = mix(sky, glow, smooth(0.55, 0.8, t) * 0.35);
      image[y * kWidth + x] = sky;
    }
  // The Milky Way: a faint band across the sky.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double d = std::abs((y - 40) - (x - 120) * 0.38) / 38.0;
      double band = std::exp(-d * d) * 0.22;
      Color& c = image[y * kWidth + x];
      c = mix(c, Color{170, 160, 210}, band * (1 - y / double(kHeight)));
    }
  // Stars, brighter ones with a soft halo.
  Random random;
  auto plot = [&](double cx, double cy, double radius, double strength, Color tint) {
    int r = int(std::ceil(radius * 3));
    for (int y = int(cy) - r; y <= int(cy) + r; ++y)
      for (int x = int(cx) - r; x <= int(cx) + r; ++x) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) continue;
        double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / radius;
        Color& c = image[y * kWidth + x];
        c = mix(c, tint, strength * std::exp(-d * d));
      }
  };
  for (int i = 0; i < 420; ++i) {
    double x = random.next() * kWidth, y = random.next() * 270;
    double size = 0.45 + std::pow(random.next(), 6) * 1.6;
    double warm = random.next();
    Color tint = warm < 0.2 ? Color{255, 220, 190} : warm > 0.85 ? Color{190, 210, 255} : Color{245, 245, 255};
    plot(x, y, size, 0.55 + 0.45 * random.next(), tint);
  }
  // The moon, a thin crescent with a glow.
  const double mx = 512, my = 74;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double d = std::hypot(x - mx, y - my);
      Color& c = image[y * kWidth + x];
      c = mix(c, Color{150, 150, 200}, 0.25 * std::exp(-d / 60));
      double lit = smooth(19, 17, d) * smooth(17, 21, std::hypot(x - mx - 8, y - my + 5));
      c = mix(c, Color{250, 244, 220}, lit);
    }
  // Hills, then the observatory on the near ridge: a drum, its dome with the
  // open slit, and the telescope looking out of it.
  const Color farColor{22, 20, 44}, nearColor{10, 10, 22}, building{14, 14, 28}, domeLight{40, 40, 66};
  const double ox = 236, baseY = nearHill(236) - 2, drumTop = baseY - 34, domeR = 40;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      Color& c = image[y * kWidth + x];
      if (y >= farHill(x)) c = mix(farColor, Color{30, 26, 58}, (farHill(x) + 10 - y) / 10.0);
      if (y >= nearHill(x)) c = nearColor;
      bool drum = std::abs(x - ox) <= domeR - 2 && y >= drumTop && y <= baseY + 6;
      double dd = std::hypot(x - ox, y - drumTop);
      bool dome = y <= drumTop && dd <= domeR;
      if (drum) c = building;
      if (dome) {
        // Light from the moon's side on the dome's shoulder.
        double shade = std::clamp(((x - ox) / domeR) * 0.5 + (drumTop - y) / domeR * 0.3, 0.0, 1.0);
        c = mix(building, domeLight, shade);
        bool slit = std::abs((x - ox) - (drumTop - y) * 0.18) < 5 && dd < domeR - 3 && y < drumTop - 6;
        if (slit) c = Color{6, 6, 12};
      }
      // The telescope's tube, seen in the slit.
      double tx = ox + 4, ty = drumTop - 18;
      double along = (x - tx) * 0.45 + (ty - y) * 0.89;
      double across = std::abs((x - tx) * 0.89 - (ty - y) * 0.45);
      if (along > 0 && along < 30 && across < 3.2) c = Color{70, 74, 96};
      // A warm lit doorway.
      if (std::abs(x - (ox - 14)) <= 4 && y >= baseY - 12 && y <= baseY + 6) c = Color{232, 170, 90};
    }
  // A soft glow of the doorway on the ground.
  for (int y = int(baseY); y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double d = std::hypot(x - (ox - 14), (y - baseY - 6) * 2.2);
      Color& c = image[y * kWidth + x];
      c = mix(c, Color{120, 80, 40}, 0.35 * std::exp(-d / 18));
    }

  std::vector<unsigned char> pixels(kWidth * kHeight * 3);
  for (size_t i = 0; i < image.size(); ++i) {
    pixels[i * 3] = static_cast<unsigned char>(std::lround(std::clamp(image[i].r, 0.0, 255.0)));
    pixels[i * 3 + 1] = static_cast<unsigned char>(std::lround(std::clamp(image[i].g, 0.0, 255.0)));
    pixels[i * 3 + 2] = static_cast<unsigned char>(std::lround(std::clamp(image[i].b, 0.0, 255.0)));
  }
  tjhandle encoder = tjInitCompress();
  if (!encoder) return 1;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(encoder, pixels.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_420, 88, TJFLAG_ACCURATEDCT);
  tjDestroy(encoder);
  if (rc != 0) {
    std::fprintf(stderr, "cannot encode the preview\n");
    return 1;
  }
  FILE* out = std::fopen(argv[1], "wb");
  bool written = out && std::fwrite(jpeg, 1, size, out) == size;
  if (out && std::fclose(out) != 0) written = false;
  tjFree(jpeg);
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
