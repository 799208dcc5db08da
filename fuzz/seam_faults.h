// Faults at the engine's system-call seam for the operation fuzzer: every
// entry of os_calls is wrapped, and the k-th coming call (of one entry or
// of any) fails, once or from then on.
#ifndef MORVO_FUZZ_SEAM_FAULTS_H
#define MORVO_FUZZ_SEAM_FAULTS_H

namespace seam {

// The entries of os_calls. The second column says what a failed call
// still does: `skip` fails without calling, `perform` makes the call and
// then reports the failure (close(2) releases the descriptor even when it
// fails), `cut_short` is a write that puts half its bytes into the file.
// The third says what the engine makes of the failure: `reported`, it
// fails the operation (or, once, finishes a write cut short), `absorbed`,
// it must go on as if the call had not been made (a failed search for data
// only costs the scan its shortcut over holes). A new entry of the table
// is one more line here; a failed mapping call (MAP_FAILED) is `absorbed`:
// the engine reads the files instead. Calls on the lock file (and the
// locks, which stay real) never fail here, but for its open, whose failure
// fails the call that opens it (a refusal, EACCES or ENOSPC, the engine absorbs: the
// handle goes on without the lock file). Any other
// failure there is reported or absorbed depending on where in a change it
// falls, which the fault tests check call by call.
#define MORVO_SEAM_ENTRIES(X)                                                                      \
    X(open, skip, reported)                                                                        \
    X(close, perform, reported)                                                                    \
    X(fstat, skip, reported)                                                                       \
    X(pread, skip, reported)                                                                       \
    X(pwrite, cut_short, reported)                                                                 \
    X(lseek, skip, absorbed)                                                                       \
    X(mmap, skip, absorbed)                                                                        \
    X(munmap, perform, absorbed)                                                                   \
    X(madvise, skip, absorbed)                                                                     \
    X(fstatfs, skip, absorbed)                                                                     \
    X(fsync, skip, reported)                                                                       \
    X(fdatasync, skip, reported)

enum Entry {
#define MORVO_SEAM_ENUM(name, policy, outcome) name##_call,
    MORVO_SEAM_ENTRIES(MORVO_SEAM_ENUM)
#undef MORVO_SEAM_ENUM
        entry_count
};

// An errno to fail with, or SHORT_WRITE: a write puts half its bytes into
// the file and returns that count (other calls then fail with EIO).
constexpr int SHORT_WRITE = -1;

// Puts the wrappers into os_calls, or the real calls back. Both clear the
// plan and the counts.
void install();
void remove();

// From now on the K-th call (K >= 1) of entry ONLY (entry_count: of any
// entry) fails with ERROR; with PERSISTENT every later one of them too.
void arm(long k, int only, bool persistent, int error);

// Calls of entry E fail at most once under a persistent plan (from the
// next install on, until remove).
void fail_once_only(int e);

// No call fails from now on.
void heal();

// Calls failed (or cut short) so far; those of them whose failure the
// engine must report (not cut short, not absorbed); the errno of the last
// of those.
long failed();
long reported();
int last_error();

// A short name of entry E for messages.
const char *entry_name(int e);

} // namespace seam

#endif
