/*
 * progress.h --
 *
 *	A progress bar on standard error for long runs. It draws only when
 *	standard error is a terminal, so that scripts and logs see nothing.
 */
#ifndef MORVOSDBM_PROGRESS_H
#define MORVOSDBM_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace tool {

class Progress {
  public:
    /* A bar labelled LABEL over TOTAL units (0 when the total is unknown:
     * then the count is shown instead of a bar). A command that streams
     * its results to standard output says so with STREAMING: then no bar
     * is drawn while standard output is a terminal too, where the bar
     * would break up the results. */
    Progress(std::string label, int64_t total, bool streaming = false);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    /* DONE units are done; redraws at most ten times a second. */
    void update(int64_t done);

    /* Clears the bar from the terminal. */
    void finish();

  private:
    std::string label_;
    int64_t total_;
    bool active_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace tool

#endif
