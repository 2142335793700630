/* Logging by category and level to targets. Categories 0 and up are the
 * program's (from its log-info record); negative numbers are the libraries'
 * own: the core's below, and those each library built on it registers with
 * evik_log_register_lib_cats(). A message is written when its category is
 * enabled on the target and its level reaches the category's level there.
 * The targets, the log-info record and the registered categories are the
 * process's, shared by all threads: set them up before threads start. */
#pragma once

#include <stdint.h>

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

struct log_target;
struct log_info;
struct vty;

/* Levels: a target writes a message whose level is at or above its own. */
enum {
	LOGL_DEBUG = 1,
	LOGL_INFO = 3,
	LOGL_NOTICE = 5,
	LOGL_ERROR = 7,
	LOGL_FATAL = 8,
};

/* The core's own categories. */
enum {
	DLGLOBAL = -1,
	DLIO = -2,
	DLVTY = -3,
};

/* Library categories are numbered -1 down to -EVIK_LOG_LIB_CATS_MAX. */
#define EVIK_LOG_LIB_CATS_MAX 32

struct log_info_cat {
	const char *name;  /* printed with the message when asked for; null skips the record */
	const char *color; /* terminal escape put before the message, or null */
	const char *description; /* one line for listings */
	uint8_t loglevel;        /* lowest level written by default */
	uint8_t enabled;         /* written at all by default */
};

/* Decides for one message whether target writes it at all (1) or not (0). */
typedef int log_filter(const struct log_info *info, const struct log_target *target, int subsys,
		       int level);
typedef void log_save_filters(struct vty *vty, const struct log_info *info,
			      const struct log_target *target);
typedef void log_print_filters(struct vty *vty, const struct log_info *info,
			       const struct log_target *target);

struct log_info {
	log_filter *filter_fn;
	const struct log_info_cat *cat;
	uint32_t num_cat;
	uint32_t num_cat_user;
	log_save_filters *save_fn;
	log_print_filters *print_fn;
};

enum log_filename_type {
	LOG_FILENAME_NONE = 0,
	LOG_FILENAME_PATH = 1,
	LOG_FILENAME_BASENAME = 2,
};

/* The standard-error target; null until evik_init_logging2(). */
EVIK_EXPORT extern struct log_target *evik_stderr_target;

/* Sets up logging with the program's categories and creates the standard-error
 * target under ctx. 0 or a negative errno. */
EVIK_EXPORT int evik_init_logging2(void *ctx, const struct log_info *inf);
/* Undoes evik_init_logging2(). */
EVIK_EXPORT void evik_log_fini(void);
/* A target writing to an open stdio stream (a FILE *), under ctx. */
EVIK_EXPORT struct log_target *evik_log_target_create_stream(void *ctx, void *file);
/* The application's own logger, for a callback target: called once for each
 * message the target takes, on the thread that logged it. text is the message
 * without its line end and with nothing added (no colour, category or source
 * prefix); category_name is the category's name; file is the source name as
 * the target's filename setting shows it (the base name by default, null with
 * LOG_FILENAME_NONE). The strings are valid only during the call. What the
 * function logs itself does not come back to it; it must not create or
 * destroy targets. */
typedef void evik_log_cb(void *data, int level, int category, const char *category_name,
			 const char *file, int line, const char *text);
/* A target that hands each message it takes to cb with data, under ctx. The
 * same category and level filters apply as to a stream target. Null for a
 * null cb or when allocation fails. */
EVIK_EXPORT struct log_target *evik_log_target_create_callback(void *ctx, evik_log_cb *cb,
							       void *data);
/* Removes and frees a target of either kind; accepts null. */
EVIK_EXPORT void evik_log_target_destroy(struct log_target *target);

EVIK_EXPORT void log_set_print_filename2(struct log_target *target, enum log_filename_type lft);
EVIK_EXPORT void log_set_log_level(struct log_target *target, int log_level);
/* Enables or disables a category on the target, with its level. A category
 * number out of range is ignored. */
EVIK_EXPORT void log_set_category_filter(struct log_target *target, int category, int enable,
					 int level);
EVIK_EXPORT void log_set_print_category(struct log_target *target, int enable);
EVIK_EXPORT void log_set_print_category_hex(struct log_target *target, int enable);
EVIK_EXPORT void log_set_use_color(struct log_target *target, int enable);

/* Registers a library's categories as the numbers first, first - 1, ...,
 * first - count + 1, each with the defaults of its record; targets that exist
 * already take them too. The records (and their names, which are required)
 * must stay valid until evik_log_unregister_lib_cats(). A library keeps its
 * numbers fixed, as its header gives them, and registers when it is loaded.
 * 0 (also for the same records registered again), -EINVAL for numbers above
 * DLVTY or below -EVIK_LOG_LIB_CATS_MAX or a record without a name, -EEXIST
 * when another record holds one of the numbers (nothing is registered then). */
EVIK_EXPORT int evik_log_register_lib_cats(int first, const struct log_info_cat *cats,
					   unsigned int count);
/* Gives up the numbers that the count records at cats hold: messages in
 * them are written nowhere from now on. For a library being unloaded. */
EVIK_EXPORT void evik_log_unregister_lib_cats(const struct log_info_cat *cats, unsigned int count);

/* Writes one message to every target that takes it. */
EVIK_EXPORT void evik_logp(int subsys, int level, const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

#define LOGP(subsys, level, ...) evik_logp(subsys, level, __FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
