/* Logging by category and level. Each target keeps its own filter, one entry
 * per category: the program's categories 0..num_cat-1 first, then one slot
 * for each library category number (-1 down to -lib_slots), so a category
 * number maps to an index only after a range check. The core's own
 * categories hold the first slots; a library built on the core registers its
 * own in the slots below them. A message is written to a target when its category
 * is enabled there, its level reaches the category's level there and the
 * target's own level, and the program's filter function (if any) agrees.
 * Targets unlink themselves when their talloc context goes. */
#include <evikworks/core/list.h>
#include <evikworks/core/log.h>

#include <talloc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* The core's own categories, -1 down. Written by default from LOGL_NOTICE
 * up: warnings about the library's own work reach the program without being
 * asked for, its chatter does not. */
constexpr std::array<struct log_info_cat, 3> core_cats{{
	{"DLGLOBAL", nullptr, "Library-internal global log family", LOGL_NOTICE, 1},
	{"DLIO", nullptr, "Descriptor and socket I/O", LOGL_NOTICE, 1},
	{"DLVTY", nullptr, "Configuration interface", LOGL_NOTICE, 1},
}};

constexpr size_t lib_slots = EVIK_LOG_LIB_CATS_MAX;

/* The record of each library category number, by -category - 1; null for a
 * number nobody registered. Constant-initialised, so that a library may
 * register from its load-time constructor. */
std::array<const struct log_info_cat *, lib_slots> lib_cats{&core_cats[0], &core_cats[1],
							    &core_cats[2]};

/* Longest message written in full; a longer one is cut (its end lost, never
 * overrun). */
constexpr size_t max_line = 2048;

constexpr const char *color_reset = "\033[0;m";

struct cat_filter {
	bool enabled;
	uint8_t level;
};

} // namespace

struct log_target {
	struct llist_head entry; /* in the list of targets */
	FILE *out;               /* null for a callback target */
	evik_log_cb *cb;         /* the application's function, or null */
	void *cb_data;           /* handed unchanged to cb */
	bool in_cb;              /* cb is running: what it logs does not come back to it */
	int loglevel;            /* floor for every category; 0 leaves it to the category */
	enum log_filename_type print_filename;
	bool print_category;
	bool print_category_hex;
	bool use_color;
	uint32_t num_cat;          /* program categories this target knows */
	uint32_t lib_base;         /* index of the libraries' first category in filter */
	struct cat_filter *filter; /* lib_base + lib_slots entries */
};

namespace {

LLIST_HEAD(targets);
const struct log_info *info = nullptr;

uint32_t program_cats()
{
	return info != nullptr && info->cat != nullptr ? info->num_cat : 0;
}

/* The record of a category, or null when the number is out of range for
 * target (or for the program's table) or the record has no name. */
const struct log_info_cat *category(const struct log_target *target, int cat, size_t *index)
{
	const struct log_info_cat *rec;
	if (cat >= 0) {
		const uint32_t n = static_cast<uint32_t>(cat);
		if (n >= target->num_cat || n >= program_cats())
			return nullptr;
		rec = &info->cat[n];
		*index = n;
	} else {
		/* -(cat + 1) cannot overflow, unlike -cat for INT_MIN. */
		const size_t n = size_t(-(cat + 1));
		if (n >= lib_slots || lib_cats[n] == nullptr)
			return nullptr;
		rec = lib_cats[n];
		*index = target->lib_base + n;
	}
	return rec->name != nullptr ? rec : nullptr;
}

int unlink_target(struct log_target *target)
{
	llist_del(&target->entry);
	if (evik_stderr_target == target)
		evik_stderr_target = nullptr;
	return 0;
}

struct log_target *target_create(void *ctx, FILE *out)
{
	auto *target = talloc_zero(ctx, struct log_target);
	if (target == nullptr)
		return nullptr;
	target->num_cat = program_cats();
	target->lib_base = target->num_cat;
	target->filter = talloc_zero_array(target, struct cat_filter, target->lib_base + lib_slots);
	if (target->filter == nullptr) {
		talloc_free(target);
		return nullptr;
	}
	for (size_t i = 0; i < target->num_cat; i++)
		target->filter[i] = {info->cat[i].enabled != 0, info->cat[i].loglevel};
	for (size_t n = 0; n < lib_slots; n++) {
		if (const struct log_info_cat *rec = lib_cats[n])
			target->filter[target->lib_base + n] = {rec->enabled != 0, rec->loglevel};
	}
	target->out = out;
	target->print_filename = LOG_FILENAME_BASENAME;
	target->print_category_hex = true;
	target->use_color = true;
	llist_add_tail(&target->entry, &targets);
	talloc_set_destructor(target, unlink_target);
	return target;
}

bool takes(const struct log_target *target, size_t index, int cat, int level)
{
	const struct cat_filter &f = target->filter[index];
	if (!f.enabled || level < f.level || level < target->loglevel)
		return false;
	return info == nullptr || info->filter_fn == nullptr ||
	       info->filter_fn(info, target, cat, level) != 0;
}

/* Appends to buf at *used, never past its end. */
void append(char *buf, size_t size, size_t *used, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
void append(char *buf, size_t size, size_t *used, const char *fmt, ...)
{
	if (*used >= size - 1)
		return;
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(buf + *used, size - *used, fmt, ap);
	va_end(ap);
	if (n > 0)
		*used = std::min(size - 1, *used + size_t(n));
}

/* The source name as the target's filename setting shows it, or null. */
const char *shown_file(const struct log_target *target, const char *file)
{
	if (file == nullptr || target->print_filename == LOG_FILENAME_NONE)
		return nullptr;
	if (target->print_filename == LOG_FILENAME_BASENAME) {
		if (const char *slash = strrchr(file, '/'))
			return slash + 1;
	}
	return file;
}

/* Hands one message to the application's function: the text without its
 * line end, nothing else added. */
void call_back(struct log_target *target, const struct log_info_cat *rec, int cat, int level,
	       const char *file, int line, const char *text)
{
	if (target->in_cb)
		return;
	char buf[max_line];
	size_t len = strlen(text);
	if (len > 0 && text[len - 1] == '\n')
		len--;
	memcpy(buf, text, len);
	buf[len] = '\0';
	target->in_cb = true;
	target->cb(target->cb_data, level, cat, rec->name, shown_file(target, file), line, buf);
	target->in_cb = false;
}

void write_line(struct log_target *target, const struct log_info_cat *rec, int cat,
		const char *file, int line, const char *text)
{
	char buf[max_line + 64];
	size_t used = 0;
	const bool colored = target->use_color && rec->color != nullptr && rec->color[0] != '\0';
	if (colored)
		append(buf, sizeof(buf), &used, "%s", rec->color);
	if (target->print_category_hex)
		append(buf, sizeof(buf), &used, "<%04x> ", unsigned(cat) & 0xffffu);
	if (target->print_category)
		append(buf, sizeof(buf), &used, "%s ", rec->name);
	if (const char *shown = shown_file(target, file))
		append(buf, sizeof(buf), &used, "%s:%d ", shown, line);
	/* The reset goes before the message's own newline. */
	size_t text_len = strlen(text);
	const bool newline = text_len > 0 && text[text_len - 1] == '\n';
	if (newline)
		text_len--;
	append(buf, sizeof(buf), &used, "%.*s", int(text_len), text);
	if (colored)
		append(buf, sizeof(buf), &used, "%s", color_reset);
	if (newline)
		append(buf, sizeof(buf), &used, "\n");
	fwrite(buf, 1, used, target->out);
	fflush(target->out);
}

} // namespace

struct log_target *evik_stderr_target = nullptr;

int evik_init_logging2(void *ctx, const struct log_info *inf)
{
	if (info != nullptr || evik_stderr_target != nullptr)
		return -EALREADY;
	info = inf;
	evik_stderr_target = target_create(ctx, stderr);
	if (evik_stderr_target == nullptr) {
		info = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void evik_log_fini(void)
{
	evik_log_target_destroy(evik_stderr_target);
	/* Targets that outlive the program's table keep only the libraries'
	 * categories. */
	struct log_target *target;
	llist_for_each_entry (target, &targets, entry)
		target->num_cat = 0;
	info = nullptr;
}

struct log_target *evik_log_target_create_stream(void *ctx, void *file)
{
	if (file == nullptr)
		return nullptr;
	return target_create(ctx, static_cast<FILE *>(file));
}

int evik_log_register_lib_cats(int first, const struct log_info_cat *cats, unsigned int count)
{
	/* The lowest number formed wide: no overflow for any arguments. */
	const int64_t last = int64_t(first) - int64_t(count) + 1;
	if (cats == nullptr || count == 0 || first > -int(core_cats.size()) - 1 ||
	    last < -int64_t(lib_slots))
		return -EINVAL;
	for (unsigned int i = 0; i < count; i++) {
		const size_t n = size_t(-(first - int(i) + 1));
		if (cats[i].name == nullptr)
			return -EINVAL;
		if (lib_cats[n] != nullptr && lib_cats[n] != &cats[i])
			return -EEXIST;
	}
	for (unsigned int i = 0; i < count; i++) {
		const size_t n = size_t(-(first - int(i) + 1));
		if (lib_cats[n] == &cats[i])
			continue;
		lib_cats[n] = &cats[i];
		/* Targets made before the registration take its defaults now. */
		struct log_target *target;
		llist_for_each_entry (target, &targets, entry)
			target->filter[target->lib_base + n] = {cats[i].enabled != 0,
								cats[i].loglevel};
	}
	return 0;
}

void evik_log_unregister_lib_cats(const struct log_info_cat *cats, unsigned int count)
{
	if (cats == nullptr)
		return;
	for (size_t n = core_cats.size(); n < lib_slots; n++) {
		for (unsigned int i = 0; i < count; i++) {
			if (lib_cats[n] == &cats[i])
				lib_cats[n] = nullptr;
		}
	}
}

struct log_target *evik_log_target_create_callback(void *ctx, evik_log_cb *cb, void *data)
{
	if (cb == nullptr)
		return nullptr;
	struct log_target *target = target_create(ctx, nullptr);
	if (target == nullptr)
		return nullptr;
	target->cb = cb;
	target->cb_data = data;
	return target;
}

void evik_log_target_destroy(struct log_target *target)
{
	talloc_free(target);
}

void log_set_print_filename2(struct log_target *target, enum log_filename_type lft)
{
	if (target != nullptr)
		target->print_filename = lft;
}

void log_set_log_level(struct log_target *target, int log_level)
{
	if (target != nullptr)
		target->loglevel = log_level;
}

void log_set_category_filter(struct log_target *target, int category_nr, int enable, int level)
{
	if (target == nullptr)
		return;
	size_t index;
	if (category(target, category_nr, &index) == nullptr)
		return;
	target->filter[index] = {enable != 0, uint8_t(level < 0 ? 0 : level > 255 ? 255 : level)};
}

void log_set_print_category(struct log_target *target, int enable)
{
	if (target != nullptr)
		target->print_category = enable != 0;
}

void log_set_print_category_hex(struct log_target *target, int enable)
{
	if (target != nullptr)
		target->print_category_hex = enable != 0;
}

void log_set_use_color(struct log_target *target, int enable)
{
	if (target != nullptr)
		target->use_color = enable != 0;
}

void evik_logp(int subsys, int level, const char *file, int line, const char *fmt, ...)
{
	char text[max_line];
	bool formatted = false;
	struct log_target *target;
	llist_for_each_entry (target, &targets, entry) {
		size_t index;
		const struct log_info_cat *rec = category(target, subsys, &index);
		if (rec == nullptr || !takes(target, index, subsys, level))
			continue;
		if (!formatted) {
			va_list ap;
			va_start(ap, fmt);
			const int n = vsnprintf(text, sizeof(text), fmt, ap);
			va_end(ap);
			/* A cut message still ends its line. */
			if (n >= int(sizeof(text)))
				text[sizeof(text) - 2] = '\n';
			formatted = true;
		}
		if (target->cb != nullptr)
			call_back(target, rec, subsys, level, file, line, text);
		else
			write_line(target, rec, subsys, file, line, text);
	}
}
