// Writes a synthetic photographic image as binary PPM (or PGM) on standard
// output, for the JPEG benchmark: smooth gradients, texture and noise, so
// that a quality-90 JPEG of it has the coefficient density of a photograph.
//   photo_ppm WIDTH HEIGHT [grey]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: photo_ppm WIDTH HEIGHT [grey]\n");
        return 2;
    }
    const long width = std::atol(argv[1]), height = std::atol(argv[2]);
    const bool grey = argc > 3 && std::strcmp(argv[3], "grey") == 0;
    if (width < 1 || height < 1 || width > 65535 || height > 65535) return 2;
    const int channels = grey ? 1 : 3;
    std::printf("P%d\n%ld %ld\n255\n", grey ? 5 : 6, width, height);
    std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
    uint32_t seed = 12345;
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(seed >> 24) / 255.0 - 0.5;
            const double base = 0.5 + 0.35 * std::sin(x / 211.0) * std::cos(y / 157.0) +
                                0.1 * std::sin((x + 2 * y) / 9.0) + 0.06 * noise;
            for (int c = 0; c < channels; ++c) {
                const double tint = base + 0.15 * std::sin((x - y) / (60.0 + 40 * c) + c);
                const double v = tint < 0 ? 0 : tint > 1 ? 1 : tint;
                row[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>(v * 255 + 0.5);
            }
        }
        std::fwrite(row.data(), 1, row.size(), stdout);
    }
    return 0;
}
