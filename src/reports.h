// The reports that several steps of a placement make, each text written here once. Each
// writes one line on standard error through error(), naming NAME quoted and ending with
// the text of ERR (none when ERR is 0), and leaves the exit status to the caller.
#pragma once

// "cannot create regular file NAME": the destination NAME could not be made or replaced.
void report_cannot_create(int err, char const *name);

// "cannot sync NAME": what was placed under NAME could not be made durable.
void report_cannot_sync(int err, char const *name);

// "failed to close NAME".
void report_close_failed(int err, char const *name);

// "cannot fstat NAME": the descriptor open on NAME gave no status.
void report_cannot_fstat(int err, char const *name);

// "cannot stat NAME".
void report_cannot_stat(int err, char const *name);

// "cannot remove NAME": a file or directory this run made stays under NAME.
void report_cannot_remove(int err, char const *name);

// "error reading NAME": the source NAME could not be read.
void report_error_reading(int err, char const *name);

// "cannot overwrite directory NAME with non-directory": a directory stands under the
// destination NAME, and is never replaced by a file.
void report_directory_in_the_way(char const *name);
