/* A report built once as a tree of named sections and values and printed
 * either as aligned text or as JSON, so that the two forms always say the
 * same. A node may carry a text label of its own ("frames read:" for the
 * key "frames"), and a few are for JSON only (a file name the text says in
 * its headline, reasons counted zero that the text leaves out), a few for
 * the text only (one line that says several JSON values in a sentence). */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "tools/common/text.hpp"

namespace evik::tools {

class report_node {
public:
	enum class kind { section, integer, real, number_text, text, flag };

	explicit report_node(std::string key = {}) : key_(std::move(key)) {}

	/* A new sub-section, to be filled through the reference. */
	report_node &section(const std::string &key);
	/* The add functions return this node, so that values chain. */
	report_node &add(const std::string &key, int64_t value);
	/* A number with a fixed count of decimals, the same in text and JSON. */
	report_node &add(const std::string &key, double value, int decimals);
	/* A number already formatted ("1700000000.000020"), printed as it is. */
	report_node &add_number_text(const std::string &key, const std::string &value);
	report_node &add(const std::string &key, const std::string &value);
	report_node &add(const std::string &key, const char *value);
	report_node &add_flag(const std::string &key, bool value);

	/* The child added last, to be marked with the functions below. */
	report_node &last() { return children_.back(); }
	/* The text names this value or section so instead of by its key; an
	 * empty label leaves the value alone. */
	report_node &label(const std::string &text);
	/* Left out of the text. */
	report_node &json_only();
	/* Left out of the JSON. */
	report_node &text_only();
	/* The text shows this in place of the value; on a section, on its
	 * heading line in place of its members. An empty text leaves the
	 * label alone on its line. */
	report_node &text_value(const std::string &text);
	/* In the text, this value starts at this column whatever the layout
	 * says, one blank after a label that reaches it (1: "label: value");
	 * on a section, so do its members' values unless they say otherwise. */
	report_node &text_column(size_t column);
	/* Left out of the text when it is the number 0, false or a section
	 * with nothing to show. */
	report_node &text_hides_empty();
	/* In the text, this value stands on its section's heading line
	 * ("skipped:   4") instead of a line of its own. */
	report_node &on_heading();
	/* This section is a list of like sections (their keys are not shown):
	 * a JSON array, and in the text a table with one row per member under
	 * a line of the members' labels. */
	report_node &as_list();
	bool is_list() const { return list_; }
	/* Moves the members of other to the end of this node. */
	report_node &append(report_node &&other);

	const std::string &key() const { return key_; }
	const std::string &text_label() const { return has_label_ ? label_ : key_; }
	kind type() const { return kind_; }
	const std::list<report_node> &children() const { return children_; }
	/* The value as it is printed (a string's without quotes). */
	std::string value_text() const;
	/* What the text shows: the text given for it, else the value. */
	std::string shown_text() const { return has_text_value_ ? text_value_ : value_text(); }
	bool has_text_value() const { return has_text_value_; }
	bool in_json() const { return !text_only_; }
	/* The column given for the text, or 0. */
	size_t own_text_column() const { return text_column_; }
	/* The child with this key, or null. */
	const report_node *find(const std::string &key) const;
	/* Whether the text shows this node as a line of its own. */
	bool in_text_body() const;
	/* The child the text shows on this section's heading line, or null. */
	const report_node *heading_value() const;

private:
	report_node &push(const std::string &key, kind k);

	std::string key_;
	std::string label_;
	bool has_label_ = false;
	kind kind_ = kind::section;
	int64_t integer_ = 0;
	double real_ = 0.0;
	int decimals_ = 0;
	std::string text_;
	bool flag_ = false;
	bool json_only_ = false;
	bool text_only_ = false;
	bool has_text_value_ = false;
	std::string text_value_;
	size_t text_column_ = 0;
	bool text_hides_empty_ = false;
	bool on_heading_ = false;
	bool list_ = false;
	/* A list: references to sections stay valid as more are added, and an
	 * empty one (a value's) allocates nothing. */
	std::list<report_node> children_;
};

/* How the text form lays a report out. */
struct text_layout {
	/* 0: a value starts two columns after the widest label among its
	 * siblings; otherwise at this column, whatever the depth. */
	size_t value_column = 0;
};

/* How the JSON form lays a report out. */
struct json_layout {
	bool one_line = false; /* all on one line, ", " between members */
};

/* Sections as headings, values as "label  value" lines indented by depth. */
std::string report_text(const report_node &root, const text_layout &layout = {});
/* One JSON object: sections as objects, values as numbers, strings and
 * booleans; ends with a newline. */
std::string report_json(const report_node &root, const json_layout &layout = {});

} // namespace evik::tools
