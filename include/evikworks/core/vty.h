/* The configuration interface as command modules use it: command elements
 * installed on numbered nodes, a vty that carries the object of its current
 * node and an output sink, and an executor that matches a line against the
 * node's elements word by word and calls the handler of the one that matches.
 * The installed command tree is the process's, shared by all threads: install
 * commands before threads start. */
#pragma once

#include <stdio.h>

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handler results, and the executor's own refusals. */
enum {
	CMD_SUCCESS = 0,
	CMD_WARNING = 1,      /* refused by the handler, which printed why */
	CMD_ERR_NO_MATCH = 2, /* unknown command or a word that does not fit */
	CMD_ERR_INCOMPLETE = 3,
	CMD_ERR_EXTRA = 4,
	CMD_ERR_NO_OBJECT = 5, /* the node has no object to change */
	CMD_ERR_NO_NODE = 6,   /* no command is installed on the vty's node */
	CMD_ERR_AMBIGUOUS = 7, /* more than one command matches the line */
};

enum vty_type {
	VTY_TERM = 0, /* an interactive terminal: lines end in "\r\n" */
	VTY_FILE = 1, /* a file or a stream: lines end in "\n" */
};

struct vty;
struct cmd_element;

/* argv holds one string per <lo-hi> or (a|b) word, in command-string order. */
typedef int (*cmd_handler)(const struct cmd_element *self, struct vty *vty, int argc,
			   const char *argv[]);

/* One command. Words are keywords (matched exactly), <lo-hi> ranges (a
 * decimal number of digits only from lo to hi inclusive; lo and hi are
 * unsigned) or (a|b|..) choices (exactly one of the alternatives, handed to
 * the handler as written). The help string has one line per keyword or range
 * and per alternative. */
struct cmd_element {
	const char *string;
	cmd_handler func;
	const char *doc;
	unsigned int attr;   /* zero */
	unsigned int daemon; /* zero */
	void *reserved;      /* zero */
};

struct vty {
	enum vty_type type;
	int node;    /* current node */
	void *index; /* object of the current node, or null */
	void *priv_; /* private to the core: the output sink */
};

/* The vty's newline: "\r\n" on a terminal, "\n" otherwise. */
#define VTY_NEWLINE(vty) ((vty)->type == VTY_TERM ? "\r\n" : "\n")

/* Offers the element on node; the element must outlive its use. Installing
 * the same element on the same node again changes nothing. 0, -EINVAL for a
 * malformed command string or a missing handler, -ENOSPC when the registry
 * (1024 elements over all nodes) is full. */
EVIK_EXPORT int install_lib_element(int node, const struct cmd_element *cmd);
/* Writes formatted text to the vty's sink. Returns the bytes written or -1. */
EVIK_EXPORT int vty_out(struct vty *vty, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* A vty writing into memory (read with vty_buffer()), under ctx. */
EVIK_EXPORT struct vty *vty_create_buffer(void *ctx, enum vty_type type);
/* A vty writing to an open stream, under ctx. */
EVIK_EXPORT struct vty *vty_create_stream(void *ctx, FILE *out, enum vty_type type);
/* What a memory vty holds so far (NUL-terminated); "" for a stream vty. */
EVIK_EXPORT const char *vty_buffer(const struct vty *vty);
/* Empties a memory vty. */
EVIK_EXPORT void vty_buffer_clear(struct vty *vty);
/* Enters node, with object as the object the node's commands change. */
EVIK_EXPORT void vty_set_node(struct vty *vty, int node, void *object);
EVIK_EXPORT void vty_free(struct vty *vty);

/* Executes one line on the vty's current node. Words are separated by blanks
 * and tabs; blanks and line ends around them do not count. Blank lines and
 * comments ('!' or '#' as first non-blank) succeed without effect. A refusal
 * prints a "% ..." line naming the problem and returns one of the CMD_ERR_*
 * values without calling any handler; otherwise the handler's result is
 * returned. Lines are at most 1024 characters and 32 words. */
EVIK_EXPORT int vty_execute_line(struct vty *vty, const char *line);
/* Executes a whole configuration text line by line and stops at the first
 * line that does not succeed (a handler's warning included), printing its
 * number; *failed_line (1-based, may be null) is set to it, or to 0 when all
 * succeeded. Returns CMD_SUCCESS or the failing result. */
EVIK_EXPORT int vty_execute_config(struct vty *vty, const char *text, unsigned int *failed_line);

#ifdef __cplusplus
}
#endif
