// The signal handlers of a run: what they remove before a signal ends the process.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Whether ST, a directory just made with mode 0700 in a directory whose mode is PARENT_MODE,
// is one that this process made and nobody else has touched: this user's, exactly that mode
// (with the set-group-ID bit a directory of that kind passes on), with no subdirectory.
bool looks_private(struct stat const &st, mode_t parent_mode);

// Whether a signal that would end the process is handled so that it first removes the
// hidden files of the placements under way. The one process-wide state of the engine: a
// handler reaches nothing else.
namespace pending_signals {
// How many hidden files can be armed at once; a run keeps no more pending than this.
inline constexpr size_t CAPACITY = 256;
// Installs the handlers, once per process; a signal ignored at the start stays ignored.
void install();
// The hidden file NAME in the directory open on DIR_FD is one to remove. Beyond CAPACITY
// files, or for a name longer than a directory entry, nothing is armed.
void arm(int dir_fd, char const *name);
// The hidden file NAME in DIR_FD is no longer to be removed.
void disarm(int dir_fd, char const *name);
// The directory NAME in the directory open on DIR_FD is to be removed too, after the
// files, if it is empty and looks_private; disarm_directory ends that.
void arm_directory(int dir_fd, char const *name);
// The armed directory is the one open on FD, found to be this run's (ST): what it holds
// goes too, through FD, and its name is removed only while it holds that directory.
void hold_directory(int fd, struct stat const &st);
// The armed directory's descriptor is about to be closed.
void close_directory();
void disarm_directory();
// The program PID works in the armed directory: it is killed and waited for first.
// Signals must be blocked from before the fork until this is armed.
void arm_child(pid_t pid);
void disarm_child();
// In a child forked to run a program: nothing armed is this process's to remove.
void leave_to_parent();

// Holds back, for as long as it lives, every signal the handlers catch (and one that would
// end the process by default), so that a step of several calls is seen by the handler, or
// ends the process, only before it or after it. Keeps errno.
class hold {
public:
  hold();
  ~hold();
  hold(hold const &) = delete;
  hold &operator=(hold const &) = delete;

private:
  sigset_t before_;
};
} // namespace pending_signals
