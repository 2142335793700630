/* The SVG picture, written by hand: a few groups of polylines, marks and
 * text, so that any browser shows it and no plotting library is needed. */
#include "plot.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace evik::pcap {

namespace {

/* Layout in SVG user units (px). */
constexpr double width = 1000;
constexpr double panel_height = 260;
constexpr double left = 70, right = 70, top = 40, bottom = 50;
constexpr int ticks_per_axis = 5;

std::string escaped(const std::string &text)
{
	std::string out;
	for (const char c : text) {
		switch (c) {
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '&':
			out += "&amp;";
			break;
		case '"':
			out += "&quot;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

template <typename... Args> void put(std::string &out, const char *fmt, Args... args)
{
	char buf[512];
	const int n = snprintf(buf, sizeof(buf), fmt, args...);
	out.append(buf, size_t(std::clamp(n, 0, int(sizeof(buf) - 1))));
}

/* A round step for an axis over span: 1, 2 or 5 times a power of ten. */
double axis_step(double span)
{
	const double raw = std::max(span, 1e-9) / ticks_per_axis;
	const double p = std::pow(10, std::floor(std::log10(raw)));
	for (const double m : {1.0, 2.0, 5.0})
		if (m * p >= raw)
			return m * p;
	return 10 * p;
}

struct scale {
	double lo, hi, px_lo, px_hi;
	double at(double v) const
	{
		return hi == lo ? px_lo : px_lo + (v - lo) / (hi - lo) * (px_hi - px_lo);
	}
};

/* A range that shows lo..hi with a margin, never empty. */
std::pair<double, double> padded(double lo, double hi)
{
	if (hi <= lo)
		return {lo - 1, hi + 1};
	const double m = (hi - lo) * 0.05;
	return {lo - m, hi + m};
}

void panel(std::string &svg, const plot_series &s, unsigned int n, const scale &x,
	   int64_t origin_ns)
{
	const double y0 = top + n * panel_height;
	const double plot_top = y0 + 30, plot_bottom = y0 + panel_height - bottom;
	double lo = 0, hi = 0;
	for (const auto &[ns, ms] : s.transit()) {
		lo = std::min(lo, ms);
		hi = std::max(hi, ms);
	}
	const auto [tlo, thi] = padded(lo, hi);
	const scale y{tlo, thi, plot_bottom, plot_top};
	uint32_t dmax = 1;
	for (const auto &[ns, d] : s.depth())
		dmax = std::max(dmax, d);
	const scale yd{0, double(dmax) * 1.1, plot_bottom, plot_top};
	auto xs = [&](int64_t ns) { return x.at(double(ns - origin_ns) / 1e9); };

	put(svg, "<g id=\"panel-%u\">\n", n + 1);
	put(svg, "<text x=\"%.1f\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n", left, y0 + 18,
	    escaped(s.title()).c_str());
	put(svg,
	    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
	    "stroke=\"#888\"/>\n",
	    left, plot_top, width - left - right, plot_bottom - plot_top);
	/* Axes: time below, transit on the left, depth on the right. */
	const double tstep = axis_step(x.hi - x.lo);
	for (double t = std::ceil(x.lo / tstep) * tstep; t <= x.hi + 1e-9; t += tstep)
		put(svg,
		    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" "
		    "font-size=\"11\">%g</text>\n",
		    x.at(t), plot_bottom + 15, t);
	put(svg,
	    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"12\">time from "
	    "the first packet (s)</text>\n",
	    (left + width - right) / 2, plot_bottom + 32);
	const double ystep = axis_step(y.hi - y.lo);
	for (double v = std::ceil(y.lo / ystep) * ystep; v <= y.hi + 1e-9; v += ystep)
		put(svg,
		    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"11\">%g</text>\n",
		    left - 5, y.at(v) + 4, v);
	put(svg,
	    "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\" "
	    "font-size=\"12\" fill=\"#1f5fbf\">transit-time variation (ms)</text>\n",
	    left - 45, (plot_top + plot_bottom) / 2);
	const double dstep = std::max(1.0, std::round(axis_step(yd.hi)));
	for (double v = 0; v <= yd.hi + 1e-9; v += dstep)
		put(svg, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">%g</text>\n",
		    width - right + 5, yd.at(v) + 4, v);
	put(svg,
	    "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\" "
	    "font-size=\"12\" fill=\"#2a9d3a\">buffer depth (packets)</text>\n",
	    width - right + 40, (plot_top + plot_bottom) / 2);

	put(svg, "<polyline id=\"transit-%u\" fill=\"none\" stroke=\"#1f5fbf\" points=\"", n + 1);
	for (const auto &[ns, ms] : s.transit())
		put(svg, "%.1f,%.1f ", xs(ns), y.at(ms));
	svg += "\"/>\n";
	/* The depth holds from one tick to the next: a step line. */
	put(svg, "<polyline id=\"depth-%u\" fill=\"none\" stroke=\"#2a9d3a\" points=\"", n + 1);
	double prev = -1;
	for (const auto &[ns, d] : s.depth()) {
		if (prev >= 0)
			put(svg, "%.1f,%.1f ", xs(ns), prev);
		prev = yd.at(d);
		put(svg, "%.1f,%.1f ", xs(ns), prev);
	}
	svg += "\"/>\n";
	put(svg, "<g id=\"late-%u\" fill=\"#d62728\">\n", n + 1);
	for (const auto &[ns, ms] : s.late())
		put(svg, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\"/>\n", xs(ns), y.at(ms));
	svg += "</g>\n";
	put(svg, "<g id=\"gaps-%u\" stroke=\"#ff7f0e\" stroke-width=\"2\">\n", n + 1);
	for (const int64_t ns : s.gaps())
		put(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", xs(ns),
		    plot_bottom, xs(ns), plot_bottom - 12);
	svg += "</g>\n";
	/* Legend, top right of the panel. */
	const double lx = width - right - 330, ly = y0 + 14;
	put(svg,
	    "<g id=\"legend-%u\" font-size=\"11\">"
	    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#1f5fbf\"/>"
	    "<text x=\"%.1f\" y=\"%.1f\">transit variation</text>"
	    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#2a9d3a\"/>"
	    "<text x=\"%.1f\" y=\"%.1f\">buffer depth</text>"
	    "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"#d62728\"/>"
	    "<text x=\"%.1f\" y=\"%.1f\">late packet</text>"
	    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ff7f0e\" "
	    "stroke-width=\"2\"/>"
	    "<text x=\"%.1f\" y=\"%.1f\">gap</text></g>\n",
	    n + 1, lx, ly, lx + 20, ly, lx + 24, ly + 4, lx + 120, ly, lx + 140, ly, lx + 144,
	    ly + 4, lx + 230, ly, lx + 234, ly + 4, lx + 290, ly + 6, lx + 290, ly - 6, lx + 296,
	    ly + 4);
	svg += "</g>\n";
}

} // namespace

void plot_series::packet(uint32_t ts, int64_t ns, bool late)
{
	time_.add(ts, ns);
	const double ms = double(time_.capture_ns()) / 1e6 -
			  double(time_.ts_units()) * 1000.0 / double(clock_hz_);
	transit_.emplace_back(ns, ms);
	if (late)
		late_.emplace_back(ns, ms);
}

void plot_series::tick(int64_t ns, uint32_t depth, bool played)
{
	if (depth_.empty() || depth_.back().second != depth)
		depth_.emplace_back(ns, depth);
	if (played) {
		if (playing_)
			gaps_.insert(gaps_.end(), silent_.begin(), silent_.end());
		playing_ = true;
		silent_.clear();
	} else if (playing_) {
		silent_.push_back(ns);
	}
}

bool write_plot(const std::string &path, const std::vector<const plot_series *> &panels,
		int64_t origin_ns, std::string &error)
{
	int64_t last_ns = origin_ns;
	for (const plot_series *s : panels) {
		if (!s->transit().empty())
			last_ns = std::max(last_ns, s->transit().back().first);
		if (!s->depth().empty())
			last_ns = std::max(last_ns, s->depth().back().first);
	}
	const scale x{0, std::max(double(last_ns - origin_ns) / 1e9, 1e-3), left, width - right};
	std::string svg;
	const double height = top + double(panels.size()) * panel_height;
	put(svg,
	    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
	    "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\">\n"
	    "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
	    width, height, width, height);
	for (size_t i = 0; i < panels.size(); i++)
		panel(svg, *panels[i], unsigned(i), x, origin_ns);
	svg += "</svg>\n";
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr) {
		error = path + ": " + strerror(errno);
		return false;
	}
	const bool ok = fwrite(svg.data(), 1, svg.size(), f) == svg.size();
	if (fclose(f) != 0 || !ok) {
		error = path + ": " + strerror(errno);
		return false;
	}
	return true;
}

} // namespace evik::pcap
