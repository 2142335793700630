#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace evik::rtptool {
namespace {

constexpr size_t text_indent = 2;

size_t widest_key(const report_node &section)
{
	size_t w = 0;
	for (const report_node &c : section.children())
		if (c.type() != report_node::kind::section)
			w = std::max(w, c.key().size());
	return w;
}

void text_section(std::string &out, const report_node &section, size_t depth)
{
	const size_t width = widest_key(section);
	for (const report_node &c : section.children()) {
		out.append(depth * text_indent, ' ');
		if (c.type() == report_node::kind::section) {
			out += c.key() + "\n";
			text_section(out, c, depth + 1);
			continue;
		}
		out += c.key();
		out.append(width - c.key().size() + 2, ' ');
		out += c.value_text() + "\n";
	}
}

void json_section(std::string &out, const report_node &section, size_t depth)
{
	out += "{";
	bool first = true;
	for (const report_node &c : section.children()) {
		out += first ? "\n" : ",\n";
		first = false;
		out.append((depth + 1) * text_indent, ' ');
		out += json_quote(c.key()) + ": ";
		switch (c.type()) {
		case report_node::kind::section:
			json_section(out, c, depth + 1);
			break;
		case report_node::kind::text:
			out += json_quote(c.value_text());
			break;
		case report_node::kind::integer:
		case report_node::kind::real:
		case report_node::kind::flag:
			out += c.value_text();
			break;
		}
	}
	if (!first) {
		out += "\n";
		out.append(depth * text_indent, ' ');
	}
	out += "}";
}

} // namespace

report_node &report_node::push(const std::string &key, kind k)
{
	children_.emplace_back(key);
	children_.back().kind_ = k;
	return children_.back();
}

report_node &report_node::section(const std::string &key)
{
	return push(key, kind::section);
}

report_node &report_node::add(const std::string &key, int64_t value)
{
	push(key, kind::integer).integer_ = value;
	return *this;
}

report_node &report_node::add(const std::string &key, double value, int decimals)
{
	report_node &n = push(key, kind::real);
	/* JSON has no NaN or infinity: such a value is reported as 0. */
	n.real_ = std::isfinite(value) ? value : 0.0;
	n.decimals_ = std::clamp(decimals, 0, 9);
	return *this;
}

report_node &report_node::add(const std::string &key, const std::string &value)
{
	push(key, kind::text).text_ = value;
	return *this;
}

report_node &report_node::add(const std::string &key, const char *value)
{
	return add(key, std::string(value != nullptr ? value : ""));
}

report_node &report_node::add_flag(const std::string &key, bool value)
{
	push(key, kind::flag).flag_ = value;
	return *this;
}

const report_node *report_node::find(const std::string &key) const
{
	for (const report_node &c : children_)
		if (c.key_ == key)
			return &c;
	return nullptr;
}

std::string report_node::value_text() const
{
	char buf[64];
	switch (kind_) {
	case kind::integer:
		snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(integer_));
		return buf;
	case kind::real:
		snprintf(buf, sizeof(buf), "%.*f", decimals_, real_);
		/* "-0.000" reads as a sign where there is none. */
		if (std::string(buf).find_first_not_of("-0.") == std::string::npos)
			snprintf(buf, sizeof(buf), "%.*f", decimals_, 0.0);
		return buf;
	case kind::text:
		return text_;
	case kind::flag:
		return flag_ ? "true" : "false";
	case kind::section:
		return {};
	}
	return {};
}

std::string report_text(const report_node &root)
{
	std::string out;
	text_section(out, root, 0);
	return out;
}

std::string report_json(const report_node &root)
{
	std::string out;
	json_section(out, root, 0);
	out += "\n";
	return out;
}

} // namespace evik::rtptool
