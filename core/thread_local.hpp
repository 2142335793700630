/* Per-thread state of the core library. */
#pragma once

/* Initial-exec: the state is reached with one load from the thread pointer,
 * not a call that looks the thread's block up, which the per-packet and
 * per-tick paths would pay on every use. The price is static TLS: a program
 * that loads the library with dlopen() takes under 1 KiB of the loader's
 * reserve for it. */
#define EVIK_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
