// Orders a test by the engine's lock calls instead of by sleeps. A thread
// (or a child process made by fork) that watches itself has every waiting
// lock call it makes through the engine's seam tried first without
// waiting: when the lock is free it is simply taken; when it is held, the
// watched side tells the test that it waits, then waits, and when the
// wait ends it notes whether the test had said beforehand that it lets
// the lock go. So "the store waited for the commit" is shown whatever the
// load: the store met the lock held, and its wait ended only after the
// commit began.
#ifndef MORVO_LOCK_WAIT_H
#define MORVO_LOCK_WAIT_H

#include <atomic>
#include <string>

namespace testing_support {

class LockWaitWatch {
  public:
    LockWaitWatch();  // installs the watching lock call (once for all watches)
    ~LockWaitWatch(); // puts back the previous lock call with the last watch
    LockWaitWatch(const LockWaitWatch &) = delete;
    LockWaitWatch &operator=(const LockWaitWatch &) = delete;

    // The watched side: watch the calling thread's lock calls from now on.
    void watch_this_thread();
    // The watched side: its operation is over (answers next_event).
    void finished();
    // The watched side: whether a lock call of it found the lock held.
    bool waited() const { return waits_ > 0; }
    // The watched side: "" when a lock call of it found the lock held and
    // waited, and no such wait ended before release(); else what went wrong.
    std::string verdict() const;

    // The test: the next thing the watched side did, waiting at most
    // SECONDS: 'w' (a lock call found the lock held and waits), 'f' (its
    // operation ended without waiting for a held lock), 0 (nothing).
    char next_event(double seconds) const;
    // The test: says, just before it lets the lock go, that waits may end.
    void release();

  private:
    friend struct LockWaitHooks;
    int events_[2] = {-1, -1};   // watched side -> test: 'w', 'f'
    int released_[2] = {-1, -1}; // test -> watched side: readable once released
    std::atomic<int> waits_{0};
    std::atomic<int> early_{0};
};

struct Signal;

// In a child made by fork: watches itself, opens the database NAME for
// writing, says so through OPENED, stores K = V, and exits with a status
// that store_outcome reads. The open must not wait for a lock.
[[noreturn]] void store_in_child(LockWaitWatch &watch, const Signal &opened, const std::string &name,
                                 const std::string &k, const std::string &v);

// "" when the child of store_in_child ended with status STATUS after its
// store met the lock held and waited until the test let it go; else what
// went wrong.
std::string store_outcome(int status);

} // namespace testing_support

#endif
