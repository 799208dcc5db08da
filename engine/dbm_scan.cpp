/*
 * dbm_scan.cpp --
 *
 *	The key scan: every key of the page file, page by page from page 0 up
 *	and within a page in storage order, without the directory. The
 *	position (scan_page, scan_key) lives in the handle and counts keys of
 *	whatever page page_buf holds, so lookups between two steps move it.
 */
#include <errno.h>

#include "dbm_internal.h"
#include "os_io.h"
#include "pair.h"

// Pages wholly inside a hole of the page file read as empty pages. After an
// empty page, ask the file system where data starts again and jump there:
// a split far past the end of the file leaves a hole of many pages, and
// reading them one by one would cost one call each for no keys.
static int32_t next_page_to_read(DBM *db, int32_t next, bool last_was_empty) {
    if (!last_was_empty)
        return next;
    int64_t offset = int64_t{next} * PAGE_SIZE;
    int64_t data = os_next_data(db->pag_fd, offset);
    int64_t page = data / PAGE_SIZE;
    if (page <= next || page > INT32_MAX)
        return next;
    return static_cast<int32_t>(page);
}

// The next key, or the null datum with *FAILED telling a failed read or a
// malformed page from the end of the keys.
static datum scan_next(DBM *db, bool *failed) {
    db->scan_key++;
    datum key = page_nth_key(db->page_buf, db->scan_key);
    if (key.dptr != nullptr)
        return key;
    bool last_was_empty = entry(db->page_buf, 0) == 0;
    for (;;) {
        if (db->scan_page == INT32_MAX)
            return null_datum; // no page number beyond this one
        db->scan_key = 0;
        db->scan_page = next_page_to_read(db, db->scan_page + 1, last_was_empty);
        int64_t got = read_page(db, db->scan_page);
        if (got <= 0) {
            *failed = got < 0; // a failed read or a malformed page, not the end
            return null_datum;
        }
        db->scan_key = 1;
        key = page_nth_key(db->page_buf, 1);
        if (key.dptr != nullptr)
            return key;
        last_was_empty = true;
    }
}

namespace {

// One step of the scan, run again from the same position when a change
// ran meanwhile.
struct ScanStep {
    bool first;
    int tries;
    int32_t scan_page;
    int scan_key;
    datum key;
};

int scan_step(DBM *db, void *context) {
    ScanStep *step = static_cast<ScanStep *>(context);
    db->scan_page = step->scan_page;
    db->scan_key = step->scan_key;
    step->key = null_datum;
    // A step run again starts from its page as the files hold it now: the
    // try before may have left another page in page_buf.
    if (step->tries++ > 0 && !step->first && read_page(db, step->scan_page) < 0)
        return -1;
    if (step->first) {
        // A new scan starts at page 0 even when that page cannot be read,
        // so that the next step goes on after it.
        db->scan_page = 0;
        db->scan_key = 0;
        if (read_page(db, 0) < 0)
            return -1;
    }
    bool failed = false;
    step->key = scan_next(db, &failed);
    return failed ? -1 : 0;
}

// A step that ends on a key or at the end of the keys leaves errno as it
// was; one that meets a failed read or a malformed page sets it.
datum run_scan_step(DBM *db, bool first) {
    int saved = errno;
    ScanStep step = {first, 0, db->scan_page, db->scan_key, null_datum};
    if (share_read(db, scan_step, &step) < 0)
        return null_datum;
    errno = saved;
    return step.key;
}

} // namespace

datum dbm_firstkey(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return null_datum;
    }
    return run_scan_step(db, true);
}

datum dbm_nextkey(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return null_datum;
    }
    return run_scan_step(db, false);
}
