#include "roofline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "weights.h"

namespace bench {

namespace {

// Plot area in SVG units; axes are log10 of intensity and GFLOP/s.
constexpr double WIDTH = 900, HEIGHT = 600, LEFT = 80, RIGHT = 230, TOP = 50, BOTTOM = 70;

// One colour per encoding, in table order, then the layer.
const char* const colours[] = {"#1f77b4", "#aec7e8", "#6baed6", "#d62728", "#ff9896", "#2ca02c", "#98df8a",
                               "#17becf", "#9edae5", "#9467bd", "#c5b0d5", "#8c564b", "#000000"};

struct axes {
    double x0, x1, y0, y1;  // decades shown
    double x(double intensity) const {
        return LEFT + (std::log10(intensity) - x0) / (x1 - x0) * (WIDTH - LEFT - RIGHT);
    }
    double y(double gflops) const {
        return HEIGHT - BOTTOM - (std::log10(gflops) - y0) / (y1 - y0) * (HEIGHT - TOP - BOTTOM);
    }
};

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

}  // namespace

bool write_roofline_svg(const run_results& r, const std::string& path) {
    const machine_record& m = r.machine;
    // One shape, so that each encoding has one point per M and thread
    // count: 4096 x 4096 when measured; and the whole layer.
    std::string shape;
    for (const projection_result& p : r.rows)
        if (p.encoding != "layer" && (shape.empty() || p.projections == "q,o")) shape = p.projections;
    std::vector<const projection_result*> rows;
    for (const projection_result& p : r.rows)
        if (!p.warm && p.t.median > 0 && p.weight_bytes > 0 && (p.encoding == "layer" || p.projections == shape))
            rows.push_back(&p);
    if (rows.empty() || m.read_gbps_all <= 0 || m.fma_gflops_all <= 0) return false;

    double lo_i = 1e30, hi_i = 0, lo_g = 1e30, hi_g = std::max(m.fma_gflops_all, m.fma_gflops_1);
    for (const projection_result* p : rows) {
        const double i = p->flops / double(p->weight_bytes);
        lo_i = std::min(lo_i, i);
        hi_i = std::max(hi_i, i);
        lo_g = std::min(lo_g, p->gflops());
        hi_g = std::max(hi_g, p->gflops());
    }
    lo_g = std::min(lo_g, m.read_gbps_1 * lo_i);
    const axes a{std::floor(std::log10(lo_i)) - 0.0, std::ceil(std::log10(hi_i * 2)),
                 std::floor(std::log10(lo_g)), std::ceil(std::log10(hi_g * 1.5))};

    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 WIDTH, HEIGHT);
    std::fprintf(f, "<text x=\"%.0f\" y=\"20\" font-size=\"15\">%s</text>\n", LEFT,
                 escape("cpu_linear roofline: " + m.cpu_model + ", " + std::to_string(m.cores) + " cores").c_str());
    std::fprintf(f, "<text x=\"%.0f\" y=\"38\" font-size=\"11\" fill=\"#444\">%s</text>\n", LEFT,
                 escape("shape " + shape + " and the whole layer, weights streaming from memory (" + r.mode +
                        " run); hover a point for its figures")
                     .c_str());
    // Grid and labels, one line per decade.
    for (int d = int(a.x0); d <= int(a.x1); ++d) {
        const double x = a.x(std::pow(10.0, d));
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ddd\"/>\n", x, TOP, x,
                     HEIGHT - BOTTOM);
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%g</text>\n", x, HEIGHT - BOTTOM + 18,
                     std::pow(10.0, d));
    }
    for (int d = int(a.y0); d <= int(a.y1); ++d) {
        const double y = a.y(std::pow(10.0, d));
        std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", LEFT, y,
                     WIDTH - RIGHT, y);
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", LEFT - 6, y + 4,
                     std::pow(10.0, d));
    }
    std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#444\"/>\n",
                 LEFT, TOP, WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM);
    std::fprintf(f,
                 "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">arithmetic intensity: flops per weight byte "
                 "(M x 2 / bytes per weight)</text>\n",
                 (LEFT + WIDTH - RIGHT) / 2, HEIGHT - 25);
    std::fprintf(f,
                 "<text transform=\"translate(22,%.0f) rotate(-90)\" text-anchor=\"middle\">GFLOP/s</text>\n",
                 (TOP + HEIGHT - BOTTOM) / 2);

    // The ceilings: min(bandwidth x intensity, peak), clipped to the plot.
    const double i0 = std::pow(10.0, a.x0), i1 = std::pow(10.0, a.x1);
    struct ceiling {
        double gbps, gflops;
        const char* dash;
        const char* label;
    };
    const ceiling ceilings[] = {{m.read_gbps_all, m.fma_gflops_all, "", "all cores"},
                                {m.read_gbps_1, m.fma_gflops_1, "6,4", "1 thread"}};
    for (const ceiling& c : ceilings) {
        const double knee = c.gflops / c.gbps;
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"1.5\" stroke-dasharray=\"%s\" "
                        "points=\"",
                     c.dash);
        const double start = std::max(i0, std::pow(10.0, a.y0) / c.gbps);
        std::fprintf(f, "%.1f,%.1f ", a.x(start), a.y(c.gbps * start));
        if (knee > start && knee < i1) std::fprintf(f, "%.1f,%.1f ", a.x(knee), a.y(c.gflops));
        std::fprintf(f, "%.1f,%.1f\"/>\n", a.x(i1), a.y(std::min(c.gflops, c.gbps * i1)));
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%s: %.0f GFLOP/s, %.1f GB/s</text>\n",
                     a.x(i1) - 4, a.y(c.gflops) - 5, c.label, c.gflops, c.gbps);
    }

    // The points: filled for all cores, open for 1 thread.
    const auto& encodings = library_encodings();
    auto colour_of = [&](const std::string& e) {
        for (size_t i = 0; i < encodings.size(); ++i)
            if (e == encodings[i]->name) return colours[i];
        return colours[std::size(colours) - 1];
    };
    for (const projection_result* p : rows) {
        const double x = a.x(p->flops / double(p->weight_bytes)), y = a.y(p->gflops());
        const char* c = colour_of(p->encoding);
        const bool all = p->threads > 1;
        std::fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1.5\">"
                        "<title>%s %s M=%lld threads=%d: %.1f GFLOP/s, %.1f GB/s</title></circle>\n",
                     x, y, all ? c : "white", c, p->encoding.c_str(), p->projections.c_str(), (long long)p->M,
                     p->threads, p->gflops(), p->weight_gbps());
    }

    // Legend.
    double ly = TOP + 10;
    const double lx = WIDTH - RIGHT + 20;
    std::vector<std::string> names;
    for (const weight_format* e : encodings) names.push_back(e->name);
    names.push_back("layer");
    for (const std::string& n : names) {
        std::fprintf(f, "<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                     lx, ly, colour_of(n), lx + 10, ly + 4, n.c_str());
        ly += 17;
    }
    ly += 10;
    std::fprintf(f, "<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"#444\"/><text x=\"%.0f\" y=\"%.0f\">all cores</text>\n",
                 lx, ly, lx + 10, ly + 4);
    ly += 17;
    std::fprintf(f, "<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"white\" stroke=\"#444\" stroke-width=\"1.5\"/>"
                    "<text x=\"%.0f\" y=\"%.0f\">1 thread</text>\n",
                 lx, ly, lx + 10, ly + 4);
    ly += 24;
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"10\">lines: measured read</text>\n", lx, ly);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"10\">bandwidth and FMA peak</text>\n", lx, ly + 13);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"10\">(solid: all cores,</text>\n", lx, ly + 26);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"10\">dashed: 1 thread)</text>\n", lx, ly + 39);
    std::fprintf(f, "</svg>\n");
    return std::fclose(f) == 0;
}

}  // namespace bench
