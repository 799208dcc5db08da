/*
 * progress.cpp --
 *
 *	The terminal progress bar.
 */
#include "progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace tool {

// Whether to draw is settled once, here; an inactive bar makes update and finish print nothing.
Progress::Progress(std::string label, int64_t total, bool streaming)
    : label_(std::move(label)), total_(total),
      active_(isatty(STDERR_FILENO) == 1 && !(streaming && isatty(STDOUT_FILENO) == 1)) {}

void Progress::update(int64_t done) {
    if (!active_)
        return;
    auto now = std::chrono::steady_clock::now();
    // drawn_ lets the first update through, before last_ holds a real time.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    drawn_ = true;
    // Also keeps a zero total away from the divisions below.
    if (total_ <= 0) {
        fmt::print(stderr, "\r{} {}", label_, done);
    } else {
        constexpr int width = 30;
        // Clamping keeps filled within 0 to 30: 50 of 200 gives 7 marks, 23 blanks and 25%.
        int64_t clamped = done < 0 ? 0 : done > total_ ? total_ : done;
        int filled = static_cast<int>(clamped * width / total_);
        fmt::print(stderr, "\r{} [{:#<{}}{: <{}}] {:3}%", label_, "", filled, "", width - filled,
                   clamped * 100 / total_);
    }
    std::fflush(stderr);
}

void Progress::finish() {
    if (active_ && drawn_) {
        // Carriage return and erase to the end of the line.
        fmt::print(stderr, "\r\x1b[K");
        std::fflush(stderr);
    }
    // Makes a second call, such as the destructor's, do nothing.
    drawn_ = false;
    active_ = false;
}

} // namespace tool
