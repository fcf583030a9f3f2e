// The run's transcript: every message and the board's console output go to standard output
// through here, copied to the transcript log of -log when one is open. The status line
// hooks in before each write so that nothing lands on it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/printf_format.h"

// Every message goes to standard output with the standard formatted print and is flushed
// at once, so that piped output appears as it happens.
// Output that cannot be written ends the process with exit status 255.
int out_printf(const char *format, ...) __attribute__((format(CORVELL_PRINTF_FORMAT, 1, 2)));
// Holding: from out_hold() on, out_printf keeps its text instead of writing it, so that what
// an early check finds can appear where the run's lines always had it. out_end_hold() stops
// holding and hands the held text back, for the caller to print where it belongs.
void out_hold();
std::string out_end_hold();
// Prints the held text; its lines after the latest out_step_begins() while holding are the
// current step's (see set_failure_mirror).
void out_print_held(const std::string &held);
// Prints text that is not the current step's (held warnings after a failure's lines): the
// step's own lines stay the ones a failure shows on the terminal.
void out_print_aside(const std::string &text);
// Flushes what was written to standard output by other means; the same rule.
void out_flush();

// A failure seen on the terminal: when standard output goes to a file or a pipe but
// standard error is a terminal, the person watching still learns why the run failed.
// Lines written through out_printf after the latest out_step_begins() are the current
// step's; a run that ends with 255 hands them, one by one and without their line feed, to
// the installed `write_line` (the failure's own line to its reason line). nullptr: nothing
// is handed on.
void set_failure_mirror(void (*write_line)(const char *line));
// What follows starts a step of its own: the bring-up marks each operation's start, the
// script's reading the end of each warning, so that no earlier line counts as the failure's.
void out_step_begins();
// out_printf, with the line handed to the failure mirror at once (the lost-link line); a
// step begins after it.
int out_printf_mirrored(const char *format, ...)
    __attribute__((format(CORVELL_PRINTF_FORMAT, 1, 2)));
// The end of the run with `status`: -1 or 255 hands the current step's lines to the
// failure mirror. Returns `status`.
int out_end_run(int status);

// Runs before anything is written to standard output: out_printf and out_write call it.
// The status line clears itself here, so that no output lands on it. nullptr: nothing runs.
void set_before_output(void (*hook)());
void before_output();

// Raw bytes to standard output (the board's console output), copied to the transcript log
// when one is open. Standard output is flushed by the caller once per console pass.
void out_write(const void *data, size_t length);

// Where standard output's bytes go instead of the C stream: the platform's writer for a
// console that takes UTF-8 as characters only through its own call. The writer returns
// false when they could not be written. nullptr (the start): the C stream.
using OutputWriter = bool (*)(const char *data, size_t length);
void set_standard_output_writer(OutputWriter writer);

// The transcript log of -log: opened with `open_file` (for appending in binary; null with
// the system's code in `error`, or with why it refuses the file in `refused`), so that it
// holds the very bytes of standard output, with a
// header line (local date and time, the command line, each argument as `quote` writes it
// for the system's shell, control characters shown as printable() shows them); from then on
// everything written through out_printf and out_write is appended too, flushed as it is written. 0,
// or -1 after a message naming the file. A later write that fails (a full disk, a size limit, an
// I/O error) ends the run as a failed standard output does, after a message naming the
// file and the cause: exit 255.
int open_transcript_log(const char *path,
                        FILE *(*open_file)(const char *path, int *error, std::string *refused),
                        std::string (*quote)(const std::string &arg), int argc, char **argv);
void close_transcript_log();
// -log-time: from then on each line that goes to the log (the header line aside) starts with
// the time since the log was opened, "[   12.345] " (seconds), taken as the line's first
// byte comes; standard output is not changed. Off until set.
void set_transcript_log_times(bool on);

// Closes the transcript log and forgets the hooks, the writer, held text and the step's
// lines: the state of a process that has printed nothing yet.
void reset_output_state();
