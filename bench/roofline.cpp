/*
 * Turns a run's rows into an SVG roofline chart: speed against flops per weight byte, both on log
 * scales, with one panel for one thread and one for more. The writer first picks the rows to plot,
 * then derives axis ranges from them and from the machine's measured ceilings, and after that
 * opens the file. Each panel is painted back to front: grid, ceiling, joining lines, then markers
 * with their labels. A single table of families supplies shape and shade to both the points and
 * the legend, so the two agree.
 */
#include "roofline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "layer_shapes.h"
#include "weights.h"

namespace bench {

namespace {

// Two panels side by side, a legend on the right; axes are log10 of
// intensity and GFLOP/s.
constexpr double PANEL_W = 470, PANEL_H = 470, LEFT = 70, GAP = 60, TOP = 70, BOTTOM = 60, LEGEND_W = 210;
// Comes to 1300 x 600. The legend text starts at x = 1100, which leaves it 200 units.
constexpr double WIDTH = LEFT + 2 * PANEL_W + GAP + 20 + LEGEND_W, HEIGHT = TOP + PANEL_H + BOTTOM;

enum class marker { circle, square, triangle, diamond, down_triangle, hexagon };

// The two lists run in parallel: style_of and the legend index colours by a member's position, so
// a member added without a colour would be read past the end.
struct family {
    const char* name;
    marker shape;
    std::vector<const char*> members;
    std::vector<const char*> colours;  // dark to light, one per member
};

// Hues far apart (blue, orange, green, purple, red, black), shades within a
// family far apart in lightness.
const family families[] = {
    {"int8, FP8", marker::circle, {"int8", "e4m3", "e5m2"}, {"#08306b", "#2171b5", "#6baed6"}},
    {"FP4", marker::square, {"fp4", "fp4_hi"}, {"#a63603", "#fd8d3c"}},
    {"Q8_0, K-quants", marker::triangle, {"q8_0", "q4_k", "q5_k", "q6_k"}, {"#00441b", "#238b45", "#66c2a4", "#a1d99b"}},
    {"IQ", marker::diamond, {"iq3_s", "iq2_s"}, {"#3f007d", "#9e9ac8"}},
    {"t128", marker::down_triangle, {"t128"}, {"#cb181d"}},
    {"layers", marker::hexagon, {"layer", "q4_k_m"}, {"#000000", "#969696"}},
};

struct style {
    marker shape = marker::circle;
    const char* colour = "#000000";
};

// Searches the families in order and takes the first exact match of the encoding's name.
style style_of(const std::string& encoding) {
    for (const family& f : families)
        for (size_t i = 0; i < f.members.size(); ++i)
            if (encoding == f.members[i]) return {f.shape, f.colours[i]};
    // An encoding missing from the table still gets drawn, as a black circle, but has no legend
    // entry.
    return {};
}

// Makes a string fit for element text. Working one character at a time keeps the & of an inserted
// entity from being escaped again. Quotes pass through, so the result does not suit an attribute
// value.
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

// A marker centred at (x, y), radius about r.
void draw_marker(FILE* f, marker m, double x, double y, double r, const char* colour, const std::string& title) {
    // The tooltip is a title child, so the element needs a closing tag when there is one and
    // closes itself when there is none. This ending names polygon; the circle case builds its own.
    const std::string end = title.empty() ? "/>" : "><title>" + escape(title) + "</title></polygon>";
    const char* attrs = "stroke=\"#000\" stroke-width=\"0.8\"";
    // Points are offsets in units of r from the centre. SVG's y grows downwards, so the triangle's
    // (0, -1.2) is its upper tip.
    auto polygon = [&](const std::vector<std::pair<double, double>>& pts) {
        std::fprintf(f, "<polygon fill=\"%s\" %s points=\"", colour, attrs);
        for (const auto& [px, py] : pts) std::fprintf(f, "%.1f,%.1f ", x + px * r, y + py * r);
        std::fprintf(f, "\"%s\n", end.c_str());
    };
    switch (m) {
        case marker::circle:
            std::fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\" %s%s\n", x, y, r, colour, attrs,
                         title.empty() ? "/>" : ("><title>" + escape(title) + "</title></circle>").c_str());
            break;
        case marker::square: polygon({{-0.9, -0.9}, {0.9, -0.9}, {0.9, 0.9}, {-0.9, 0.9}}); break;
        case marker::triangle: polygon({{0, -1.2}, {1.1, 0.8}, {-1.1, 0.8}}); break;
        case marker::down_triangle: polygon({{0, 1.2}, {1.1, -0.8}, {-1.1, -0.8}}); break;
        case marker::diamond: polygon({{0, -1.3}, {1.0, 0}, {0, 1.3}, {-1.0, 0}}); break;
        // Corners every 60 degrees from angle 0, which puts one corner at the far right and one at
        // the far left.
        case marker::hexagon: {
            std::vector<std::pair<double, double>> pts;
            for (int k = 0; k < 6; ++k) pts.emplace_back(1.1 * std::cos(k * M_PI / 3), 1.1 * std::sin(k * M_PI / 3));
            polygon(pts);
            break;
        }
    }
}

// Maps data to drawing units. With x0 = 0 and x1 = 2, an intensity of 10 lies halfway, 235 units
// from the left edge. y is subtracted from the panel's bottom because SVG counts downwards. Values
// must be above zero for the logarithm.
struct axes {
    double left, x0, x1, y0, y1;  // panel's left edge; decades shown
    double x(double intensity) const { return left + (std::log10(intensity) - x0) / (x1 - x0) * PANEL_W; }
    double y(double gflops) const { return TOP + PANEL_H - (std::log10(gflops) - y0) / (y1 - y0) * PANEL_H; }
};

// A text label's box, to keep labels apart.
struct label_box {
    // (x, y) is the top left corner. Boxes that merely touch do not overlap, and a box touching
    // the frame is still inside.
    double x, y, w, h;
    bool overlaps(const label_box& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
    bool inside(double left, double top, double width, double height) const {
        return x >= left && y >= top && x + w <= left + width && y + h <= top + height;
    }
};

// Any isa other than "avx512" is labelled 256-bit.
std::string fmt_ceiling(double gflops, double gbps, const std::string& isa) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "peak %.0f GFLOP/s (%s FMA), read %.1f GB/s", gflops,
                  isa == "avx512" ? "512-bit" : "256-bit", gbps);
    return buf;
}

}  // namespace

// Returns false without touching the path when no row qualifies or the all-core ceilings were not
// measured, and also when the file cannot be opened or closed cleanly.
bool write_roofline_svg(const run_results& r, const std::string& path) {
    const machine_record& m = r.machine;
    // One shape, so that each encoding has one point per M and thread
    // count: 4096 x 4096 when measured; and the whole layer.
    std::string shape;
    // The first shape found stands until a "q,o" row replaces it, so the order of the rows matters
    // only when "q,o" was not run.
    for (const projection_result& p : r.rows)
        if (!is_layer_case(p.encoding) && (shape.empty() || p.projections == "q,o")) shape = p.projections;
    std::vector<const projection_result*> rows;
    // Warm rows are left out because their weights come from the cache, which the memory bandwidth
    // line does not describe. The checks on median and weight_bytes keep both coordinates finite.
    for (const projection_result& p : r.rows)
        if (!p.warm && p.default_path && p.t.median > 0 && p.weight_bytes > 0 &&
            (is_layer_case(p.encoding) || p.projections == shape))
            rows.push_back(&p);
    if (rows.empty() || m.read_gbps_all <= 0 || m.fma_gflops_all <= 0) return false;

    // Starting hi_g at the peaks keeps the flat part of both ceilings in view even when every
    // point lies far below.
    double lo_i = 1e30, hi_i = 0, lo_g = 1e30, hi_g = std::max(m.fma_gflops_all, m.fma_gflops_1);
    for (const projection_result* p : rows) {
        const double i = p->flops / double(p->weight_bytes);
        lo_i = std::min(lo_i, i);
        hi_i = std::max(hi_i, i);
        lo_g = std::min(lo_g, p->gflops());
        hi_g = std::max(hi_g, p->gflops());
    }
    // Lowers the floor, if needed, to where the one-thread bandwidth line stands at the lowest
    // measured intensity.
    lo_g = std::min(lo_g, m.read_gbps_1 * lo_i);
    // Whole decades below, a little room above the highest point or ceiling.
    const double x0 = std::floor(std::log10(lo_i)), x1 = std::log10(hi_i) + 0.35;
    // Both panels share these limits, so heights compare directly across them. A lowest speed of
    // 30 gives y0 = 1, and a highest of 2000 gives y1 = 3.30 + 0.25 = 3.55.
    const double y0 = std::floor(std::log10(lo_g)), y1 = std::log10(hi_g) + 0.25;

    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"13\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 WIDTH, HEIGHT);
    std::fprintf(f, "<text x=\"%.0f\" y=\"24\" font-size=\"17\">%s</text>\n", LEFT,
                 escape("cpu_linear roofline: " + m.cpu_model + ", " + std::to_string(m.cores) + " cores").c_str());
    std::fprintf(f, "<text x=\"%.0f\" y=\"44\" font-size=\"12\" fill=\"#333\">%s</text>\n", LEFT,
                 escape("shape " + shape + " and the whole layer, weights streaming from memory (" + r.mode +
                        " run, " + r.date + "); the path the library picks; labels: M; lines join one encoding's points")
                     .c_str());

    // One side of the chart: `all` selects the rows with more than one thread, and the two figures
    // are that side's ceilings.
    struct panel {
        bool all;
        const char* title;
        double gbps, gflops;
    };
    // Needs a name of its own because the panel keeps just a pointer to its characters.
    const std::string all_title = std::to_string(m.all_threads) + " threads (all cores)";
    const panel panels[] = {{false, "1 thread", m.read_gbps_1, m.fma_gflops_1},
                            {true, all_title.c_str(), m.read_gbps_all, m.fma_gflops_all}};
    for (int pi = 0; pi < 2; ++pi) {
        const panel& pn = panels[pi];
        const axes a{LEFT + pi * (PANEL_W + GAP), x0, x1, y0, y1};
        // Grid and labels, one line per decade.
        for (int d = int(a.x0); d <= int(std::floor(a.x1)); ++d) {
            const double x = a.x(std::pow(10.0, d));
            std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ccc\"/>\n", x, TOP, x,
                         TOP + PANEL_H);
            std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%g</text>\n", x, TOP + PANEL_H + 18,
                         std::pow(10.0, d));
        }
        for (int d = int(a.y0); d <= int(std::floor(a.y1)); ++d) {
            const double y = a.y(std::pow(10.0, d));
            std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ccc\"/>\n", a.left, y,
                         a.left + PANEL_W, y);
            // Text is placed by its baseline, so 4 units down centres the figure on its grid line.
            std::fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", a.left - 6, y + 4,
                         std::pow(10.0, d));
        }
        std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#000\"/>\n",
                     a.left, TOP, PANEL_W, PANEL_H);
        // Titles and the ceiling's figures above the frame, clear of the data.
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"15\" font-weight=\"bold\">%s</text>\n", a.left,
                     TOP - 8, escape(pn.title).c_str());
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"end\" font-size=\"11\" fill=\"#333\">%s</text>\n", a.left + PANEL_W,
                     TOP - 8, escape(fmt_ceiling(pn.gflops, pn.gbps, m.fma_isa)).c_str());
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">flops per weight byte</text>\n",
                     a.left + PANEL_W / 2, TOP + PANEL_H + 40);
        // The panels share the y scale, so its title is written once. Translating before rotating
        // turns the text about its own anchor.
        if (pi == 0)
            std::fprintf(f,
                         "<text transform=\"translate(20,%.0f) rotate(-90)\" text-anchor=\"middle\">GFLOP/s</text>\n",
                         TOP + PANEL_H / 2);

        // The ceiling: min(bandwidth x intensity, peak), clipped to the plot.
        const double i0 = std::pow(10.0, a.x0), i1 = std::pow(10.0, a.x1);
        // The intensity where bandwidth stops being the limit: 800 GFLOP/s over 40 GB/s puts it at
        // 20 flops per byte.
        const double knee = pn.gflops / pn.gbps;
        // The slope may enter through the bottom edge instead of the left one. With a floor of 100
        // GFLOP/s and 15 GB/s it enters at 6.7 flops per byte, even if the plot starts at 1.
        const double start = std::max(i0, std::pow(10.0, a.y0) / pn.gbps);
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"2\" points=\"%.1f,%.1f ", a.x(start),
                     a.y(pn.gbps * start));
        // A knee beyond the right edge is skipped; the min below then ends the line on the slope
        // instead of at the peak.
        if (knee > start && knee < i1) std::fprintf(f, "%.1f,%.1f ", a.x(knee), a.y(pn.gflops));
        std::fprintf(f, "%.1f,%.1f\"/>\n", a.x(i1), a.y(std::min(pn.gflops, pn.gbps * i1)));

        // Each encoding's points in order of M, joined.
        std::map<std::string, std::vector<const projection_result*>> series;
        // The pointers refer into r.rows, which stays unchanged for the whole call.
        for (const projection_result* p : rows)
            if ((p->threads > 1) == pn.all) series[p->encoding].push_back(p);
        for (auto& [enc, pts] : series) {
            // Without this order the joining line would zigzag between values of M.
            std::sort(pts.begin(), pts.end(),
                      [](const projection_result* a1, const projection_result* b1) { return a1->M < b1->M; });
            const style st = style_of(enc);
            // A separate pass from the markers: SVG paints later elements on top, so no series'
            // line crosses another's marker.
            if (pts.size() > 1) {
                std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-opacity=\"0.7\" "
                                "points=\"",
                             st.colour);
                for (const projection_result* p : pts)
                    std::fprintf(f, "%.1f,%.1f ", a.x(p->flops / double(p->weight_bytes)), a.y(p->gflops()));
                std::fprintf(f, "\"/>\n");
            }
        }
        // The M labels, each where it overlaps no label placed before it
        // (else left out: the point's tooltip still names it).
        std::vector<label_box> placed;
        // The map runs in order of encoding name, so earlier names get first choice of label space
        // and later markers cover earlier ones.
        for (auto& [enc, pts] : series) {
            const style st = style_of(enc);
            for (const projection_result* p : pts) {
                const double x = a.x(p->flops / double(p->weight_bytes)), y = a.y(p->gflops());
                char title[160];
                std::snprintf(title, sizeof title, "%s %s M=%lld threads=%d: %.1f GFLOP/s, %.1f GB/s", enc.c_str(),
                              p->projections.c_str(), (long long)p->M, p->threads, p->gflops(), p->weight_gbps());
                draw_marker(f, st.shape, x, y, 5, st.colour, title);
                const std::string label = std::to_string(p->M);
                // Tries upper right, lower right, upper left, lower left. To the left the text
                // must end 8 units short of the point, so its width is taken off too: "16" starts
                // at x - 20.
                for (const auto& [dx, dy] : {std::pair{6.0, -4.0}, {6.0, 12.0}, {-8.0 - 6.0 * label.size(), -4.0},
                                             {-8.0 - 6.0 * label.size(), 12.0}}) {
                    // Estimates the text's extent at 6 units a digit, from 9 above the baseline to
                    // 1 below it.
                    const label_box box{x + dx, y + dy - 9, 6.0 * double(label.size()), 10};
                    if (!box.inside(a.left, TOP, PANEL_W, PANEL_H)) continue;
                    bool clear = true;
                    for (const label_box& o : placed) clear = clear && !box.overlaps(o);
                    if (!clear) continue;
                    placed.push_back(box);
                    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" fill=\"#222\">%s</text>\n", x + dx,
                                 y + dy, label.c_str());
                    // The first place that fits wins, which gives each point at most one label.
                    break;
                }
            }
        }
    }

    // Legend: families, each member with its shade.
    const double lx = LEFT + 2 * PANEL_W + GAP + 30;
    // ly moves down as entries are written, whether or not the run measured them. A family costs
    // 24 units and each member 17, so the present table puts the last note at y = 496 of 600.
    double ly = TOP + 10;
    for (const family& fam : families) {
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n", lx, ly + 4, fam.name);
        ly += 18;
        for (size_t i = 0; i < fam.members.size(); ++i) {
            // The empty title leaves out the tooltip.
            draw_marker(f, fam.shape, lx + 8, ly, 5, fam.colours[i], "");
            std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", lx + 20, ly + 4, fam.members[i]);
            ly += 17;
        }
        ly += 6;
    }
    ly += 6;
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">grey line: measured read</text>\n", lx, ly);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">bandwidth and FMA peak</text>\n", lx, ly + 14);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">of the panel's threads</text>\n", lx, ly + 28);
    std::fprintf(f, "</svg>\n");
    // Closing flushes what stdio still buffers, so a write that fails at this point, on a full
    // disk for instance, is reported as false.
    return std::fclose(f) == 0;
}

}  // namespace bench
