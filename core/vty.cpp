/* The configuration interface: a registry of command elements per node, vty
 * objects with a memory or stream sink, and the executor that matches a line
 * word by word against the elements of the vty's node.
 *
 * A command string is a list of words separated by blanks. A word is a
 * keyword that the line must repeat exactly, a range "<lo-hi>" that admits
 * only a decimal number from lo to hi, or a choice "(a|b|c)" that admits only
 * one of its alternatives. Range and choice words are the handler's
 * arguments, in command-string order. Command strings are checked once, when
 * the element is installed; the executor then trusts them. */
#include <evikworks/core/vty.h>

#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t max_elements = 1024; /* installed elements over all nodes */
constexpr size_t max_words = 32;      /* words of a line or of a command string */
constexpr size_t max_line = 1024;     /* characters of one line */

struct installed {
	int node;
	const cmd_element *cmd;
};

/* Elements in installation order; the registry never allocates. */
std::array<installed, max_elements> registry;
size_t registry_len;

/* Where a vty's output goes: a growing memory buffer or a stream. */
struct vty_sink {
	FILE *stream; /* null for a memory vty */
	char *buf;    /* memory vty: NUL-terminated content, or null when empty */
	size_t len;
	size_t cap;
};

vty_sink *sink_of(const vty *v)
{
	return static_cast<vty_sink *>(v->priv_);
}

/* A word of a line or a command string: not NUL-terminated. */
struct word {
	const char *p;
	size_t n;

	bool equals(const char *s, size_t len) const { return n == len && memcmp(p, s, len) == 0; }
};

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

/* Cuts the next blank-separated word off the front of rest. */
bool next_word(word &rest, word &out)
{
	while (rest.n > 0 && is_blank(*rest.p)) {
		rest.p++;
		rest.n--;
	}
	if (rest.n == 0)
		return false;
	out.p = rest.p;
	while (rest.n > 0 && !is_blank(*rest.p)) {
		rest.p++;
		rest.n--;
	}
	out.n = size_t(rest.p - out.p);
	return true;
}

word trimmed(const char *line, size_t len)
{
	while (len > 0 && (is_blank(*line) || *line == '\r' || *line == '\n')) {
		line++;
		len--;
	}
	while (len > 0 &&
	       (is_blank(line[len - 1]) || line[len - 1] == '\r' || line[len - 1] == '\n'))
		len--;
	return {line, len};
}

/* A decimal number of digits only (no sign, no blanks), at most limit;
 * false for anything else, a value above limit included. */
bool parse_decimal(const char *p, size_t n, uint64_t limit, uint64_t &out)
{
	if (n == 0)
		return false;
	uint64_t v = 0;
	for (size_t i = 0; i < n; i++) {
		if (p[i] < '0' || p[i] > '9')
			return false;
		const unsigned d = unsigned(p[i] - '0');
		if (d > limit || v > (limit - d) / 10)
			return false;
		v = v * 10 + d;
	}
	out = v;
	return true;
}

enum class kind { keyword, range, choice };

/* One word of a command string, classified. */
struct pattern {
	kind k;
	word text;   /* the whole word as written in the command string */
	uint64_t lo; /* range bounds */
	uint64_t hi;
};

constexpr uint64_t range_limit = UINT64_MAX / 2;

/* Classifies a command-string word; false when it is malformed. */
bool parse_pattern(word w, pattern &out)
{
	out = pattern{kind::keyword, w, 0, 0};
	if (w.p[0] == '<') {
		if (w.n < 5 || w.p[w.n - 1] != '>')
			return false;
		const char *inner = w.p + 1;
		const size_t inner_n = w.n - 2;
		const char *dash = static_cast<const char *>(memchr(inner, '-', inner_n));
		if (dash == nullptr)
			return false;
		const size_t lo_n = size_t(dash - inner);
		if (!parse_decimal(inner, lo_n, range_limit, out.lo) ||
		    !parse_decimal(dash + 1, inner_n - lo_n - 1, range_limit, out.hi) ||
		    out.lo > out.hi)
			return false;
		out.k = kind::range;
		return true;
	}
	if (w.p[0] == '(') {
		if (w.n < 3 || w.p[w.n - 1] != ')')
			return false;
		/* Alternatives are non-empty and hold no parenthesis of their own. */
		size_t alt_len = 0;
		for (size_t i = 1; i < w.n - 1; i++) {
			const char c = w.p[i];
			if (c == '(' || c == ')')
				return false;
			if (c == '|') {
				if (alt_len == 0)
					return false;
				alt_len = 0;
			} else {
				alt_len++;
			}
		}
		if (alt_len == 0)
			return false;
		out.k = kind::choice;
		return true;
	}
	for (size_t i = 0; i < w.n; i++) {
		if (strchr("<>()|", w.p[i]) != nullptr)
			return false;
	}
	return true;
}

bool choice_has(const pattern &pat, const char *s, size_t n)
{
	const char *alt = pat.text.p + 1;
	const char *end = pat.text.p + pat.text.n - 1;
	while (alt < end) {
		const char *bar = static_cast<const char *>(memchr(alt, '|', size_t(end - alt)));
		const char *alt_end = bar != nullptr ? bar : end;
		if (size_t(alt_end - alt) == n && memcmp(alt, s, n) == 0)
			return true;
		alt = alt_end + 1;
	}
	return false;
}

bool pattern_admits(const pattern &pat, const char *s, size_t n)
{
	uint64_t v;

	switch (pat.k) {
	case kind::keyword:
		return pat.text.equals(s, n);
	case kind::range:
		return parse_decimal(s, n, pat.hi, v) && v >= pat.lo;
	case kind::choice:
		return choice_has(pat, s, n);
	}
	return false;
}

/* A line cut into words; each word also NUL-terminated in buf for argv. */
struct line_words {
	word text; /* the line without surrounding blanks and line ends */
	std::array<const char *, max_words> w;
	std::array<size_t, max_words> len;
	std::array<size_t, max_words> offset; /* into text */
	size_t count;
	std::array<char, max_line + 1> buf;
};

enum class verdict { full, incomplete, extra, mismatch };

struct match {
	verdict v;
	size_t depth;   /* words matched before the verdict */
	pattern failed; /* the element's word that refused the line's word */
};

match match_element(const cmd_element *cmd, const line_words &lw)
{
	word rest{cmd->string, strlen(cmd->string)};
	word ew;
	size_t i = 0;

	while (next_word(rest, ew)) {
		if (i == lw.count)
			return {verdict::incomplete, i, {}};
		pattern pat;
		parse_pattern(ew, pat);
		if (!pattern_admits(pat, lw.w[i], lw.len[i]))
			return {verdict::mismatch, i, pat};
		i++;
	}
	if (i < lw.count)
		return {verdict::extra, i, {}};
	return {verdict::full, i, {}};
}

/* The handler's arguments: the line's words at the range and choice words. */
int collect_args(const cmd_element *cmd, const line_words &lw,
		 std::array<const char *, max_words> &argv)
{
	word rest{cmd->string, strlen(cmd->string)};
	word ew;
	int argc = 0;

	for (size_t i = 0; next_word(rest, ew); i++) {
		if (ew.p[0] == '<' || ew.p[0] == '(')
			argv[size_t(argc++)] = lw.w[i];
	}
	return argc;
}

int print_refusal(vty *v, int result, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int print_refusal(vty *v, int result, const char *fmt, ...)
{
	char msg[max_line + 128];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	vty_out(v, "%% %s%s", msg, VTY_NEWLINE(v));
	return result;
}

bool split_line(const char *line, size_t len, line_words &lw)
{
	lw.text = trimmed(line, len);
	lw.count = 0;
	memcpy(lw.buf.data(), lw.text.p, lw.text.n);
	lw.buf[lw.text.n] = '\0';

	word rest = lw.text;
	word w;
	while (next_word(rest, w)) {
		if (lw.count == max_words)
			return false;
		const size_t off = size_t(w.p - lw.text.p);
		lw.buf[off + w.n] = '\0';
		lw.w[lw.count] = lw.buf.data() + off;
		lw.len[lw.count] = w.n;
		lw.offset[lw.count] = off;
		lw.count++;
	}
	return true;
}

int execute(vty *v, const char *line, size_t len)
{
	const word text = trimmed(line, len);
	const int tn = int(text.n);

	if (text.n == 0 || text.p[0] == '!' || text.p[0] == '#')
		return CMD_SUCCESS;
	if (text.n > max_line)
		return print_refusal(v, CMD_ERR_NO_MATCH,
				     "Line too long (more than %zu characters)", max_line);

	line_words lw;
	if (!split_line(text.p, text.n, lw))
		return print_refusal(v, CMD_ERR_NO_MATCH, "Too many words (more than %zu): %.*s",
				     max_words, tn, text.p);

	const cmd_element *found = nullptr;
	size_t full = 0;
	bool on_node = false;
	bool incomplete = false;
	match best_extra{verdict::extra, 0, {}};
	bool extra = false;
	match best_mismatch{verdict::mismatch, 0, {}};
	bool mismatch = false;

	for (size_t i = 0; i < registry_len; i++) {
		if (registry[i].node != v->node)
			continue;
		on_node = true;
		const match m = match_element(registry[i].cmd, lw);
		switch (m.v) {
		case verdict::full:
			if (full++ == 0)
				found = registry[i].cmd;
			break;
		case verdict::incomplete:
			incomplete = true;
			break;
		case verdict::extra:
			if (!extra || m.depth > best_extra.depth)
				best_extra = m;
			extra = true;
			break;
		case verdict::mismatch:
			if (!mismatch || m.depth > best_mismatch.depth)
				best_mismatch = m;
			mismatch = true;
			break;
		}
	}

	if (!on_node)
		return print_refusal(v, CMD_ERR_NO_NODE, "No commands on node %d: %.*s", v->node,
				     tn, text.p);
	if (full > 1)
		return print_refusal(v, CMD_ERR_AMBIGUOUS, "Ambiguous command: %.*s", tn, text.p);
	if (full == 1) {
		if (v->index == nullptr)
			return print_refusal(v, CMD_ERR_NO_OBJECT,
					     "No object to configure on node %d: %.*s", v->node, tn,
					     text.p);
		std::array<const char *, max_words> argv{};
		const int argc = collect_args(found, lw, argv);
		return found->func(found, v, argc, argv.data());
	}
	if (incomplete)
		return print_refusal(v, CMD_ERR_INCOMPLETE, "Command incomplete: %.*s", tn, text.p);
	/* The refusal that got furthest into the line says most; a value that
	 * does not fit its range or choice beats extra words at the same spot. */
	if (mismatch && best_mismatch.depth > 0 &&
	    (!extra || best_mismatch.depth >= best_extra.depth)) {
		const pattern &pat = best_mismatch.failed;
		const char *what = lw.w[best_mismatch.depth];
		const int pn = int(pat.text.n);
		if (pat.k == kind::range)
			return print_refusal(v, CMD_ERR_NO_MATCH,
					     "Invalid value '%s': expected a decimal number %.*s",
					     what, pn, pat.text.p);
		if (pat.k == kind::choice)
			return print_refusal(v, CMD_ERR_NO_MATCH,
					     "Invalid value '%s': expected one of %.*s", what, pn,
					     pat.text.p);
	}
	if (extra && (!mismatch || best_extra.depth >= best_mismatch.depth)) {
		const size_t off = lw.offset[best_extra.depth];
		return print_refusal(v, CMD_ERR_EXTRA, "Extra words: %.*s", int(text.n - off),
				     text.p + off);
	}
	return print_refusal(v, CMD_ERR_NO_MATCH, "Unknown command: %.*s", tn, text.p);
}

bool element_valid(const cmd_element *cmd)
{
	if (cmd == nullptr || cmd->string == nullptr || cmd->func == nullptr)
		return false;
	word rest{cmd->string, strlen(cmd->string)};
	word w;
	size_t n = 0;
	while (next_word(rest, w)) {
		pattern pat;
		if (++n > max_words || !parse_pattern(w, pat))
			return false;
	}
	return n > 0;
}

vty *vty_alloc(void *ctx, FILE *stream, vty_type type)
{
	if (type != VTY_TERM && type != VTY_FILE)
		return nullptr;
	vty *v = talloc_zero(ctx, struct vty);
	if (v == nullptr)
		return nullptr;
	vty_sink *sink = talloc_zero(v, struct vty_sink);
	if (sink == nullptr) {
		talloc_free(v);
		return nullptr;
	}
	sink->stream = stream;
	v->type = type;
	v->priv_ = sink;
	return v;
}

} // namespace

int install_lib_element(int node, const struct cmd_element *cmd)
{
	if (!element_valid(cmd))
		return -EINVAL;
	for (size_t i = 0; i < registry_len; i++) {
		if (registry[i].node == node && registry[i].cmd == cmd)
			return 0;
	}
	if (registry_len == registry.size())
		return -ENOSPC;
	registry[registry_len++] = {node, cmd};
	return 0;
}

int vty_out(struct vty *vty, const char *fmt, ...)
{
	vty_sink *sink = sink_of(vty);
	va_list ap;
	int n;

	if (sink->stream != nullptr) {
		va_start(ap, fmt);
		n = vfprintf(sink->stream, fmt, ap);
		va_end(ap);
		return n < 0 ? -1 : n;
	}

	va_start(ap, fmt);
	n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return -1;
	const size_t need = sink->len + size_t(n) + 1;
	if (need > sink->cap) {
		size_t cap = sink->cap != 0 ? sink->cap : 256;
		while (cap < need)
			cap *= 2;
		char *buf = talloc_realloc(sink, sink->buf, char, cap);
		if (buf == nullptr)
			return -1;
		sink->buf = buf;
		sink->cap = cap;
	}
	va_start(ap, fmt);
	vsnprintf(sink->buf + sink->len, size_t(n) + 1, fmt, ap);
	va_end(ap);
	sink->len += size_t(n);
	return n;
}

struct vty *vty_create_buffer(void *ctx, enum vty_type type)
{
	return vty_alloc(ctx, nullptr, type);
}

struct vty *vty_create_stream(void *ctx, FILE *out, enum vty_type type)
{
	if (out == nullptr)
		return nullptr;
	return vty_alloc(ctx, out, type);
}

const char *vty_buffer(const struct vty *vty)
{
	const vty_sink *sink = sink_of(vty);
	return sink->buf != nullptr ? sink->buf : "";
}

void vty_buffer_clear(struct vty *vty)
{
	vty_sink *sink = sink_of(vty);
	sink->len = 0;
	if (sink->buf != nullptr)
		sink->buf[0] = '\0';
}

void vty_set_node(struct vty *vty, int node, void *object)
{
	vty->node = node;
	vty->index = object;
}

void vty_free(struct vty *vty)
{
	talloc_free(vty);
}

int vty_execute_line(struct vty *vty, const char *line)
{
	return execute(vty, line, strlen(line));
}

int vty_execute_config(struct vty *vty, const char *text, unsigned int *failed_line)
{
	unsigned int line_no = 0;
	const char *p = text;

	if (failed_line != nullptr)
		*failed_line = 0;
	while (*p != '\0') {
		const char *nl = strchr(p, '\n');
		const size_t len = nl != nullptr ? size_t(nl - p) : strlen(p);
		line_no++;
		const int rc = execute(vty, p, len);
		if (rc != CMD_SUCCESS) {
			const word shown = trimmed(p, len);
			vty_out(vty, "%% Configuration stopped at line %u: %.*s%s", line_no,
				int(shown.n), shown.p, VTY_NEWLINE(vty));
			if (failed_line != nullptr)
				*failed_line = line_no;
			return rc;
		}
		if (nl == nullptr)
			break;
		p = nl + 1;
	}
	return CMD_SUCCESS;
}
