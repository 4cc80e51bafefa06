#pragma once
// What the benchmark leaves on the system while it runs, and how it is all removed: object
// names, a temporary folder, helper processes.

#include <cstddef>

// Prefix of every name the benchmark gives a system object, followed by "<pid>_".
constexpr const char* OBJECT_PREFIX = "ipc_compare_";

// Any thread. "ipc_compare_<pid>_<run>_<what>": distinct per run and per process.
void object_name(char* out, size_t out_size, int run_number, const char* what);

// Any thread. The benchmark's temporary folder "ipc_compare_<pid>_XXXXXX" under $TMPDIR (or
// /tmp), made on first use; null, after a line on standard error, when it cannot be made.
const char* scratch_dir();

// Any thread, before cleanup_all. Adds a step cleanup_all runs (last added, first run).
void cleanup_register(void (*step)());
// Any thread, any number of times; runs once. Runs the registered steps and removes the
// temporary folder with everything in it.
void cleanup_all();

// main, before any run. Removes the objects and folders of benchmark processes that no
// longer exist (a benchmark that was killed cannot remove its own).
void sweep_stale();
