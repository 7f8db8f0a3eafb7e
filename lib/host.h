// The host layer: every call the program makes that not every POSIX system has. Each
// function either does what it says, says it cannot here (UNSUPPORTED, with nothing done),
// or fails with errno set; none writes a diagnostic. Nothing else in the program knows
// which kernel call serves it.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// How a call of this layer ended.
enum class host_result { DONE, UNSUPPORTED, FAILED };

// Renames OLD_NAME in OLD_DIR to NEW_NAME in NEW_DIR unless NEW_NAME exists (FAILED with
// EEXIST then). Where the file system cannot tell, the name is looked at first, which leaves
// a moment for a race. DONE or FAILED.
[[nodiscard]] host_result rename_noreplace(int old_dir, char const *old_name, int new_dir,
                                           char const *new_name);

// Swaps the files under the two names, both of which must exist. UNSUPPORTED where the
// host cannot swap two names in one step.
[[nodiscard]] host_result rename_exchange(int dir_a, char const *name_a, int dir_b,
                                          char const *name_b);

// Opens a new regular file with no name in the directory DIR, for writing, with MODE.
// DONE with the descriptor in *FD; UNSUPPORTED where the file system or the host makes no
// such files.
[[nodiscard]] host_result create_unnamed(int dir, mode_t mode, int *fd);

// How this process can give a name to a file that has none: through its descriptor; where
// the kernel refuses that to this process (before Linux 6.10, without CAP_DAC_READ_SEARCH),
// through its entry in /proc; or not at all. Learnt by link_unnamed, kept by the caller.
enum class naming_way { DESCRIPTOR, PROC, NONE };

// Gives the unnamed file open on FD the name NAME in the directory DIR, which must be
// absent (FAILED with EEXIST otherwise). *WAY says which way to try first and learns which
// works; UNSUPPORTED (with *WAY NONE) when no way is open to this process.
[[nodiscard]] host_result link_unnamed(int fd, int dir, char const *name, naming_way *way);

// Copies up to N bytes from IN at *IN_OFF to OUT at *OUT_OFF inside the kernel, moving
// both offsets. Returns the bytes copied, 0 at the end of IN, or -1 with errno; ENOSYS
// where the host has no such copy.
[[nodiscard]] ssize_t copy_range(int in, off_t *in_off, int out, off_t *out_off, size_t n);

// Writes out the data of the file open on FD and waits until the device has them, without
// the cache flush and the metadata of a data sync: a later change of names that the file
// system journals is then never on the disk before the data are. DONE; UNSUPPORTED where
// the host has no such call; FAILED with errno set.
[[nodiscard]] host_result write_out_data(int fd);

// Whether nothing on the file system of the directory open on DIR outlives a power cut
// (tmpfs, ramfs): writing its files out buys nothing there. False where it cannot be asked.
[[nodiscard]] bool keeps_nothing_over_power_cut(int dir);

// Fills the N bytes of BUF with bytes nobody can predict. True, or false with errno set.
[[nodiscard]] bool random_bytes(void *buf, size_t n);

// Opens NAME in DIR for the name alone when the host allows it (no read permission is
// needed and nothing of the file is touched), else for reading; FLAGS may add O_NOFOLLOW,
// O_DIRECTORY. Returns a descriptor of 3 or more, or -1 with errno.
[[nodiscard]] int open_path(int dir, char const *name, int flags);

// Who can change the entries of a directory: this process's user alone (and a privileged
// one), or others too.
enum class entry_changers { THIS_USER, OTHERS };

// Opens NAME in DIR for reading only when it is a regular file, never following a final
// link: the name is looked at first, so that a FIFO or a device under it is never opened,
// and the file opened is the one looked at. Where OTHERS can change DIR's entries, the look
// is made through a descriptor for the name alone and the file opened through that
// descriptor, so that nothing put under the name meanwhile is opened; otherwise by name,
// which costs less. A host without descriptors for the name alone, or without /proc, gets
// the look by name there too: a FIFO or a device put under the name between the look and
// the open is then opened without waiting, found not to be the file looked at, and closed.
// Returns a descriptor of 3 or more, with the file's status in *SB; -1
// with errno 0 when NAME is not a regular file, or with errno set when it cannot be looked
// at or opened.
[[nodiscard]] int open_regular(int dir, char const *name, struct stat *sb, entry_changers who);

// Sets owner and group (-1 leaves either) of the file open on FD, also when FD was
// opened for the name alone. Returns 0, or -1 with errno.
[[nodiscard]] int fchown_any(int fd, uid_t owner, gid_t group);

// Sets the mode of the file open on FD to MODE, also when FD was opened for the name alone
// (which fchmod itself refuses). Returns 0, or -1 with errno.
[[nodiscard]] int fchmod_any(int fd, mode_t mode);

// Writes out everything of the file system FD is on and waits until it is on stable
// storage. DONE; FAILED with errno set when some of it could not be written (on older
// kernels a failure may go unreported); UNSUPPORTED where the host has no such call.
[[nodiscard]] host_result sync_file_system(int fd);

// Reads the next entries of the directory open on FD into BUF (N bytes) as records of
// dir_entry_record, without allocating, so that a signal handler may call it. Returns the
// bytes filled, 0 at the end, or -1 with errno (ENOSYS where the host has no such read).
[[nodiscard]] ssize_t read_dir_entries(int fd, void *buf, size_t n);

// One record of read_dir_entries: the entry's kind as the directory tells it (d_type's
// values, DT_UNKNOWN where the file system does not say), the length of the whole record
// and the entry's name, ended by a null byte.
struct dir_entry_record {
  unsigned long long ino;
  long long next;
  unsigned short size;
  unsigned char type;
  char name[];
};
