/* The report tree and its two printers. */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace evik::tools {
namespace {

constexpr size_t text_indent = 2;

size_t widest_label(const report_node &section)
{
	size_t w = 0;
	for (const report_node &c : section.children())
		if (c.type() != report_node::kind::section && c.in_text_body())
			w = std::max(w, c.text_label().size());
	return w;
}

/* The name, blanks up to where the value goes, the value; the value at
 * column when that is not 0, else two columns after width. A name with no
 * value ends its line, a value with no name stands alone. */
void text_value_line(std::string &out, const std::string &name, const std::string &value,
		     size_t indent, size_t width, size_t column)
{
	out.append(indent, ' ');
	out += name;
	if (value.empty() || name.empty()) {
		out += value + "\n";
		return;
	}
	size_t pad = width - std::min(width, name.size()) + 2;
	if (column != 0) {
		const size_t used = indent + name.size();
		pad = used < column ? column - used : 1;
	}
	out.append(pad, ' ');
	out += value + "\n";
}

/* The first column given: the node's own, its section's, the layout's. */
size_t column_of(const report_node &node, const report_node &section, const text_layout &layout)
{
	if (node.own_text_column() != 0)
		return node.own_text_column();
	if (section.own_text_column() != 0)
		return section.own_text_column();
	return layout.value_column;
}

/* A list as a table: a line of the first member's labels, then one line
 * per member, each column as wide as its widest cell. */
void text_table(std::string &out, const report_node &list, size_t indent)
{
	if (list.children().empty())
		return;
	std::vector<std::vector<std::string>> rows(1);
	for (const report_node &cell : list.children().front().children())
		if (cell.type() != report_node::kind::section && cell.in_text_body())
			rows[0].push_back(cell.text_label());
	for (const report_node &member : list.children()) {
		rows.emplace_back();
		for (const report_node &cell : member.children())
			if (cell.type() != report_node::kind::section && cell.in_text_body())
				rows.back().push_back(cell.shown_text());
	}
	std::vector<size_t> width;
	for (const auto &row : rows)
		for (size_t i = 0; i < row.size(); i++) {
			if (width.size() <= i)
				width.push_back(0);
			width[i] = std::max(width[i], row[i].size());
		}
	for (const auto &row : rows) {
		std::string line(indent, ' ');
		for (size_t i = 0; i < row.size(); i++) {
			line += row[i];
			if (i + 1 < row.size())
				line.append(width[i] - row[i].size() + 2, ' ');
		}
		out += line + "\n";
	}
}

void text_section(std::string &out, const report_node &section, size_t depth,
		  const text_layout &layout)
{
	const size_t width = widest_label(section);
	const size_t indent = depth * text_indent;
	for (const report_node &c : section.children()) {
		if (!c.in_text_body())
			continue;
		const size_t column = column_of(c, section, layout);
		if (c.type() != report_node::kind::section || c.has_text_value()) {
			text_value_line(out, c.text_label(), c.shown_text(), indent, width, column);
			continue;
		}
		if (const report_node *v = c.heading_value()) {
			text_value_line(out, c.text_label(), v->shown_text(), indent, width,
					column);
		} else {
			out.append(indent, ' ');
			out += c.text_label() + "\n";
		}
		if (c.is_list())
			text_table(out, c, indent + text_indent);
		else
			text_section(out, c, depth + 1, layout);
	}
}

void json_section(std::string &out, const report_node &section, size_t depth,
		  const json_layout &layout);

void json_list(std::string &out, const report_node &list, size_t depth, const json_layout &layout)
{
	out += "[";
	bool first = true;
	for (const report_node &member : list.children()) {
		if (!member.in_json())
			continue;
		out += first ? "" : ", ";
		first = false;
		json_section(out, member, depth + 1, layout);
	}
	out += "]";
}

void json_section(std::string &out, const report_node &section, size_t depth,
		  const json_layout &layout)
{
	out += "{";
	bool first = true;
	for (const report_node &c : section.children()) {
		if (!c.in_json())
			continue;
		if (layout.one_line) {
			out += first ? "" : ", ";
		} else {
			out += first ? "\n" : ",\n";
			out.append((depth + 1) * text_indent, ' ');
		}
		first = false;
		out += json_quote(c.key()) + ": ";
		switch (c.type()) {
		case report_node::kind::section:
			if (c.is_list())
				json_list(out, c, depth + 1, layout);
			else
				json_section(out, c, depth + 1, layout);
			break;
		case report_node::kind::text:
			out += json_quote(c.value_text());
			break;
		case report_node::kind::integer:
		case report_node::kind::real:
		case report_node::kind::number_text:
		case report_node::kind::flag:
			out += c.value_text();
			break;
		}
	}
	if (!first && !layout.one_line) {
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

report_node &report_node::add_number_text(const std::string &key, const std::string &value)
{
	push(key, kind::number_text).text_ = value;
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

report_node &report_node::label(const std::string &text)
{
	label_ = text;
	has_label_ = true;
	return *this;
}

report_node &report_node::json_only()
{
	json_only_ = true;
	return *this;
}

report_node &report_node::text_only()
{
	text_only_ = true;
	return *this;
}

report_node &report_node::text_value(const std::string &text)
{
	has_text_value_ = true;
	text_value_ = text;
	return *this;
}

report_node &report_node::text_column(size_t column)
{
	text_column_ = column;
	return *this;
}

report_node &report_node::append(report_node &&other)
{
	children_.splice(children_.end(), other.children_);
	return *this;
}

report_node &report_node::text_hides_empty()
{
	text_hides_empty_ = true;
	return *this;
}

report_node &report_node::on_heading()
{
	on_heading_ = true;
	return *this;
}

report_node &report_node::as_list()
{
	list_ = true;
	return *this;
}

bool report_node::in_text_body() const
{
	if (json_only_ || on_heading_)
		return false;
	if (!text_hides_empty_)
		return true;
	switch (kind_) {
	case kind::integer:
		return integer_ != 0;
	case kind::section:
		return heading_value() != nullptr ||
		       std::any_of(children_.begin(), children_.end(),
				   [](const report_node &c) { return c.in_text_body(); });
	case kind::flag:
		return flag_;
	case kind::real:
	case kind::number_text:
	case kind::text:
		return true;
	}
	return true;
}

const report_node *report_node::heading_value() const
{
	for (const report_node &c : children_)
		if (c.on_heading_ && !c.json_only_)
			return &c;
	return nullptr;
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
	case kind::number_text:
	case kind::text:
		return text_;
	case kind::flag:
		return flag_ ? "true" : "false";
	case kind::section:
		return {};
	}
	return {};
}

std::string report_text(const report_node &root, const text_layout &layout)
{
	std::string out;
	text_section(out, root, 0, layout);
	return out;
}

std::string report_json(const report_node &root, const json_layout &layout)
{
	std::string out;
	json_section(out, root, 0, layout);
	out += "\n";
	return out;
}

} // namespace evik::tools
