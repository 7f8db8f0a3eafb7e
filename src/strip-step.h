// The strip step of a placement: the strip program run on the new file in a private
// directory of its own, and what it left there taken back only if it still is that file.
#pragma once

struct cp_options;
struct pending_file;

// Strips P's new file, made by copy_prepare under a hidden name in a private directory,
// where it has the destination's own name, with X's strip command, then opens what the
// program left there. Only a regular file of this user's with no other name is taken:
// anything else was put there by someone else, and setting attributes on it would hand them
// out. False after reporting why, with the new file removed (a removal that fails ends the
// process with "cannot unlink %s").
[[nodiscard]] bool strip_new_file(struct pending_file *p, struct cp_options const *x);

// Removes P's private directory, which its file has left once placed; nothing for a file
// that was never in one. False after reporting why ("cannot remove %s").
[[nodiscard]] bool remove_private(struct pending_file *p);
