// Writes a synthetic scanned text page as binary PGM (anti-aliased grey) or
// PBM (bilevel) on standard output, for the PNG benchmark: lines of words
// made of a few dozen stroke glyphs on white paper, with margins, so that it
// compresses as a printed page does.
//   page_pnm WIDTH HEIGHT [bilevel]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Stroke {
    float x0, y0, x1, y1; // in glyph units, 0..1 wide, 0..1 high
};

uint32_t seed = 2024;
uint32_t Next() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Distance from (px, py) to the segment a-b.
float SegmentDistance(float px, float py, const Stroke& s) {
    const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const float len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    const float ex = s.x0 + t * dx - px, ey = s.y0 + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: page_pnm WIDTH HEIGHT [bilevel]\n");
        return 2;
    }
    const long width = std::atol(argv[1]), height = std::atol(argv[2]);
    const bool bilevel = argc > 3 && std::strcmp(argv[3], "bilevel") == 0;
    if (width < 64 || height < 64 || width > 65535 || height > 65535) return 2;

    // The glyphs: 3 to 5 strokes each on a 3 x 4 grid of points.
    const int glyphCount = 48;
    std::vector<std::vector<Stroke>> glyphs(glyphCount);
    for (auto& g : glyphs) {
        const int strokes = 3 + int(Next() % 3);
        for (int s = 0; s < strokes; ++s) {
            const uint32_t a = Next() % 12, b = Next() % 12;
            g.push_back({float(a % 3) / 2, float(a / 3) / 3, float(b % 3) / 2, float(b / 3) / 3});
        }
    }
    // The page in grey, 255 paper; text lines of glyphs 30 x 40 pixels per
    // 300 dpi page width of 2480 (scaled with the width).
    const float scale = float(width) / 2480;
    const int glyphW = int(22 * scale) + 1, glyphH = int(30 * scale) + 1;
    const int advance = int(28 * scale) + 1, lineStep = int(58 * scale) + 1;
    const int margin = int(200 * scale);
    const float pen = 2.2f * scale; // stroke half width in pixels
    std::vector<uint8_t> page(size_t(width) * size_t(height), 255);
    for (long top = margin; top + glyphH < height - margin; top += lineStep) {
        long x = margin;
        // A paragraph's last line is short; some lines are blank.
        if (Next() % 9 == 0) continue;
        const long end = Next() % 5 == 0 ? width / 2 : width - margin;
        while (x + glyphW < end) {
            const int word = 2 + int(Next() % 8);
            for (int k = 0; k < word && x + glyphW < end; ++k, x += advance) {
                const std::vector<Stroke>& g = glyphs[Next() % glyphCount];
                for (int py = -2; py < glyphH + 2; ++py)
                    for (int px = -2; px < glyphW + 2; ++px) {
                        const float gx = float(px) / float(glyphW), gy = float(py) / float(glyphH);
                        float d = 1e9f;
                        for (const Stroke& s : g) {
                            // Distances in pixels: glyph units scaled each way.
                            const Stroke p{s.x0 * glyphW, s.y0 * glyphH, s.x1 * glyphW,
                                           s.y1 * glyphH};
                            d = std::fmin(d, SegmentDistance(gx * glyphW, gy * glyphH, p));
                        }
                        const float ink = d <= pen - 0.5f   ? 1
                                          : d >= pen + 0.5f ? 0
                                                            : pen + 0.5f - d;
                        if (ink <= 0) continue;
                        uint8_t& v = page[size_t(top + py) * size_t(width) + size_t(x + px)];
                        const int grey = int(255 - ink * 235 + 0.5f);
                        if (grey < v) v = uint8_t(grey);
                    }
            }
            x += advance; // the space between words
        }
    }
    if (!bilevel) {
        std::printf("P5\n%ld %ld\n255\n", width, height);
        std::fwrite(page.data(), 1, page.size(), stdout);
        return 0;
    }
    std::printf("P4\n%ld %ld\n", width, height);
    std::vector<uint8_t> row(size_t(width + 7) / 8);
    for (long y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), uint8_t(0));
        for (long x = 0; x < width; ++x)
            if (page[size_t(y) * size_t(width) + size_t(x)] < 128)
                row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        std::fwrite(row.data(), 1, row.size(), stdout);
    }
    return 0;
}
