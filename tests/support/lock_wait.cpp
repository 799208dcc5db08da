/*
 * Swaps the lock entry of os_calls for a wrapper that probes before it blocks, and reports over
 * two pipes. Watched lock calls write events that next_event reads; release writes the byte that
 * the wrapper looks for once a wait ends. Pipes work across fork but the counters do not, so
 * store_in_child passes its result back as an exit status, which store_outcome turns into text.
 */
#include "lock_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "in_child.h"
#include "os_io.h"
#include "sdbm.h"

namespace testing_support {

namespace {

// The wrapper serves the whole process, so this per-thread pointer decides whose calls are probed;
// other threads go straight to previous_lock.
thread_local LockWaitWatch *watching = nullptr;
int installed = 0;
int (*previous_lock)(int, int, struct flock *) = nullptr;

void put(int fd, char c) {
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
}

} // namespace

struct LockWaitHooks {
    static bool released(const LockWaitWatch &w) {
        // Polls with no timeout and leaves the byte unread, so one release() counts for every
        // later wait too.
        pollfd p = {w.released_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    static int lock(int fd, int cmd, struct flock *range) {
        LockWaitWatch *w = watching;
        if (w == nullptr || cmd != F_OFD_SETLKW || range->l_type == F_UNLCK)
            return previous_lock(fd, cmd, range);
        struct flock probe = *range;
        if (previous_lock(fd, F_OFD_SETLK, &probe) == 0)
            return 0; // free: taken without a wait
        if (errno != EAGAIN && errno != EACCES)
            return -1;
        w->waits_++;
        put(w->events_[1], 'w');
        int result = previous_lock(fd, cmd, range);
        // The poll in released() may change errno, and the caller must see the lock call's own.
        int saved = errno;
        if (!released(*w))
            w->early_++;
        errno = saved;
        return result;
    }
};

LockWaitWatch::LockWaitWatch() {
    if (pipe(events_) != 0 || pipe(released_) != 0)
        events_[0] = events_[1] = released_[0] = released_[1] = -1;
    // Only the first watch saves the old call: a second would save the wrapper itself, which would
    // then call itself without end.
    if (installed++ == 0) {
        previous_lock = os_calls.lock;
        os_calls.lock = LockWaitHooks::lock;
    }
}

LockWaitWatch::~LockWaitWatch() {
    if (--installed == 0)
        os_calls.lock = previous_lock;
    for (int fd : {events_[0], events_[1], released_[0], released_[1]})
        if (fd >= 0)
            close(fd);
}

void LockWaitWatch::watch_this_thread() { watching = this; }

void LockWaitWatch::finished() { put(events_[1], 'f'); }

std::string LockWaitWatch::verdict() const {
    if (waits_ == 0)
        return "it never met the lock held";
    if (early_ != 0)
        return "its wait ended before the lock was let go";
    return "";
}

char LockWaitWatch::next_event(double seconds) const {
    pollfd p = {events_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return 0;
    char c = 0;
    return read(events_[0], &c, 1) == 1 ? c : 0;
}

void LockWaitWatch::release() { put(released_[1], 'r'); }

void store_in_child(LockWaitWatch &watch, const Signal &opened, const std::string &name, const std::string &k,
                    const std::string &v) {
    watch.watch_this_thread();
    DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
    if (writer == nullptr)
        _exit(2);
    // waits_ adds up over the thread's calls, so a wait during open would later pass for the
    // store's.
    if (watch.waited())
        _exit(3);
    opened.send();
    datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
    datum value = {const_cast<char *>(v.data()), static_cast<int>(v.size())};
    bool stored = dbm_store(writer, key, value, DBM_REPLACE) == 0;
    watch.finished();
    // verdict() is also non-empty when nothing waited, so waited() is tested first and 6 means an
    // early end.
    _exit(!stored ? 4 : !watch.waited() ? 5 : !watch.verdict().empty() ? 6 : 0);
}

std::string store_outcome(int status) {
    if (!WIFEXITED(status))
        return "the child ended with status " + std::to_string(status);
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 2:
        return "the child's open failed";
    case 3:
        return "the child's open waited";
    case 4:
        return "the child's store failed";
    case 5:
        return "the child's store never met the lock held";
    case 6:
        return "the child's store went through before the lock was let go";
    default:
        return "the child exited with " + std::to_string(WEXITSTATUS(status));
    }
}

} // namespace testing_support
