// Faults at the engine's system-call seam, one generic wrapper per entry of
// os_calls.
#include "seam_faults.h"

#include <string.h>

#include <errno.h>
#include <unistd.h>

#include <type_traits>

#include "os_io.h"

namespace seam {

namespace {

struct Plan {
    bool armed = false;
    long countdown = 0; // matching calls until the one that fails
    int only = entry_count;
    bool persistent = false;
    int error = EIO;
    long failed = 0;
    long reported = 0;
    int last_error = 0;
};

Plan plan;
unsigned once_only = 0; // entries a persistent plan fails once
unsigned failed_entries = 0; // entries the plan has failed

enum class Verdict { pass, fail, cut_short };
enum class Outcome { reported, absorbed };

// Records a failure the engine must report.
void note_reported(int error) {
    plan.reported++;
    plan.last_error = error;
}

// Counts a call of entry E and says whether it fails.
Verdict decide(int e, Outcome outcome) {
    if (!plan.armed || (plan.only != entry_count && plan.only != e) ||
        (once_only & failed_entries & (1u << e)) != 0)
        return Verdict::pass;
    if (plan.countdown > 1) {
        plan.countdown--;
        return Verdict::pass;
    }
    if (!plan.persistent)
        plan.armed = false;
    plan.failed++;
    failed_entries |= 1u << e;
    if (plan.error == SHORT_WRITE && e == pwrite_call)
        return Verdict::cut_short;
    int error = plan.error == SHORT_WRITE ? EIO : plan.error;
    if (outcome == Outcome::reported)
        note_reported(error);
    errno = error;
    return Verdict::fail;
}

// What a failed call returns: MAP_FAILED for a pointer, -1 otherwise.
template <typename R> R failure() {
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(intptr_t{-1});
    else
        return static_cast<R>(-1);
}

enum class Policy { skip, perform, cut_short };

template <auto Member, int E, Policy P, Outcome O> struct Wrapper;

// Descriptors open on a lock file, and whether a call is on one.
bool lock_fds[4096];

bool on_lock_file(const char *path) {
    size_t n = strlen(path);
    return n >= 5 && strcmp(path + n - 5, ".lock") == 0;
}
bool on_lock_file(int fd) {
    return fd >= 0 && fd < 4096 && lock_fds[fd];
}
template <typename T> bool on_lock_file(T) {
    return false;
}

template <typename R, typename... A, R (*os_call_table::*Member)(A...), int E, Policy P, Outcome O>
struct Wrapper<Member, E, P, O> {
    static R call(A... args) {
        // The file is named by the first argument: a path or a descriptor
        // (mmap's is its fifth, and the lock file's mapping is left alone by
        // its own open never being seen as a fault target's).
        if (first_on_lock_file(args...)) {
            // A lock file that may not be opened or made (no permission,
            // no space) leaves the handle working without it, unprotected:
            // a failure the engine absorbs. A passing one (EIO) fails the
            // call that opens it.
            if constexpr (E == open_call) {
                int error = plan.error == SHORT_WRITE ? EIO : plan.error;
                bool refused = error == EACCES || error == EPERM || error == EROFS || error == ENOSPC ||
                               error == EDQUOT;
                if (decide(E, refused ? Outcome::absorbed : Outcome::reported) == Verdict::fail)
                    return failure<R>();
            }
            R result = (os_real_calls.*Member)(args...);
            if constexpr (E == open_call) {
                if (result >= 0 && result < 4096)
                    lock_fds[result] = true;
            }
            if constexpr (E == close_call)
                first_fd_clear(args...);
            return result;
        }
        if constexpr (E == open_call) {
            R result = call_checked(args...);
            if (result >= 0 && result < 4096)
                lock_fds[result] = false;
            return result;
        }
        return call_checked(args...);
    }

    template <typename First, typename... Rest> static bool first_on_lock_file(First first, Rest...) {
        return on_lock_file(first);
    }

    static void first_fd_clear(int fd) {
        if (fd >= 0 && fd < 4096)
            lock_fds[fd] = false;
    }
    template <typename... T> static void first_fd_clear(T...) {}

    static R call_checked(A... args) {
        Verdict v = decide(E, O);
        if (v == Verdict::pass)
            return (os_real_calls.*Member)(args...);
        if constexpr (P == Policy::cut_short) {
            if (v == Verdict::cut_short)
                return cut(args...);
        }
        int error = errno;
        if constexpr (P == Policy::perform)
            (os_real_calls.*Member)(args...);
        errno = error;
        return failure<R>();
    }

    // A positioned write that stops half-way.
    static R cut(int fd, const void *buf, size_t count, off_t offset) {
        // Half of one byte is nothing: a full disk refuses a one-byte write
        // (a directory bit) outright, and the engine reports that.
        if (count < 2) {
            note_reported(ENOSPC);
            errno = ENOSPC;
            return -1;
        }
        return os_real_calls.pwrite(fd, buf, count / 2, offset);
    }
};

// The only temporary file the engine makes is a lock file being made:
// calls on it never fail here, as on the lock file itself.
int lock_file_mkostemp(char *name_template, int flags) {
    int fd = os_real_calls.mkostemp(name_template, flags);
    if (fd >= 0 && fd < 4096)
        lock_fds[fd] = true;
    return fd;
}

os_call_table wrapped_calls() {
    os_call_table t = os_real_calls;
    t.mkostemp = lock_file_mkostemp;
#define MORVO_SEAM_WRAP(name, policy, outcome)                                                     \
    t.name = Wrapper<&os_call_table::name, name##_call, Policy::policy, Outcome::outcome>::call;
    MORVO_SEAM_ENTRIES(MORVO_SEAM_WRAP)
#undef MORVO_SEAM_WRAP
    return t;
}

} // namespace

void install() {
    plan = Plan{};
    failed_entries = 0;
    os_calls = wrapped_calls();
}

void remove() {
    plan = Plan{};
    once_only = 0;
    failed_entries = 0;
    os_calls = os_real_calls;
}

void arm(long k, int only, bool persistent, int error) {
    plan.armed = true;
    plan.countdown = k < 1 ? 1 : k;
    plan.only = only < 0 || only > entry_count ? entry_count : only;
    plan.persistent = persistent;
    plan.error = error;
    failed_entries = 0;
}

void fail_once_only(int e) {
    once_only |= 1u << e;
}

void heal() {
    plan.armed = false;
}

long failed() {
    return plan.failed;
}

long reported() {
    return plan.reported;
}

int last_error() {
    return plan.last_error;
}

const char *entry_name(int e) {
    static const char *const names[] = {
#define MORVO_SEAM_NAME(name, policy, outcome) #name,
        MORVO_SEAM_ENTRIES(MORVO_SEAM_NAME)
#undef MORVO_SEAM_NAME
            "any"};
    return e >= 0 && e <= entry_count ? names[e] : "?";
}

} // namespace seam
