/* The report at the end of a call, built once as a tree of named sections
 * and values and printed either as aligned text or as one JSON document, so
 * that the two forms always say the same. */
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "tools/common/text.hpp"

namespace evik::rtptool {

class report_node {
public:
	enum class kind { section, integer, real, text, flag };

	explicit report_node(std::string key = {}) : key_(std::move(key)) {}

	/* A new sub-section, to be filled through the reference. */
	report_node &section(const std::string &key);
	report_node &add(const std::string &key, int64_t value);
	/* A number with a fixed count of decimals, the same in text and JSON. */
	report_node &add(const std::string &key, double value, int decimals);
	report_node &add(const std::string &key, const std::string &value);
	report_node &add(const std::string &key, const char *value);
	report_node &add_flag(const std::string &key, bool value);

	const std::string &key() const { return key_; }
	kind type() const { return kind_; }
	const std::deque<report_node> &children() const { return children_; }
	/* The value as it is printed (a string's without quotes). */
	std::string value_text() const;
	/* The child with this key, or null. */
	const report_node *find(const std::string &key) const;

private:
	report_node &push(const std::string &key, kind k);

	std::string key_;
	kind kind_ = kind::section;
	int64_t integer_ = 0;
	double real_ = 0.0;
	int decimals_ = 0;
	std::string text_;
	bool flag_ = false;
	std::deque<report_node>
		children_; /* a deque: references to sections stay valid as more are added */
};

/* Sections as headings, values as "key  value" lines indented by depth. */
std::string report_text(const report_node &root);
/* One JSON object: sections as objects, values as numbers, strings and
 * booleans; ends with a newline. */
std::string report_json(const report_node &root);
/* A text as a JSON string, quotes included. */
using evik::tools::json_quote;

} // namespace evik::rtptool
