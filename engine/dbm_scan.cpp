/*
 * dbm_scan.cpp --
 *
 *	The key scan: every key of the page file, page by page from page 0 up
 *	and within a page in storage order, without the directory. The
 *	position (scan_page, scan_key) lives in the handle and counts keys of
 *	whatever page page_buf holds, so lookups between two steps move it.
 */
#include <errno.h>
#include <string.h>

#include "dbm_internal.h"
#include "os_io.h"
#include "pair.h"
#include "txn_internal.h"

// Pages wholly inside a hole of the page file read as empty pages. After an
// empty page, ask the file system where data starts again and jump there:
// a split far past the end of the file leaves a hole of many pages, and
// reading them one by one would cost one call each for no keys. Data
// beyond page INT32_MAX, the last page a page number reaches, holds no
// page of the database: then the rest is hole as far as the scan goes,
// and it jumps to that last page, after which the scan ends.
static int32_t next_page_to_read(DBM *db, int32_t next, bool last_was_empty) {
    if (!last_was_empty)
        return next;
    int64_t offset = int64_t{next} * PAGE_SIZE;
    int64_t data = os_next_data(db->pag_fd, offset);
    int64_t page = data / PAGE_SIZE;
    // Inside a transaction its own pages hold data too: past the end of
    // the file they are all there is.
    if (db->txn != nullptr) {
        int64_t changed = txn_next_page(db, next);
        if (data <= offset && offset >= db->pag_size)
            page = changed < 0 ? next : changed;
        else if (changed >= 0 && changed < page)
            page = changed;
    }
    if (page <= next)
        return next;
    return page > INT32_MAX ? INT32_MAX : static_cast<int32_t>(page);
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
    int32_t scan_page;
    int scan_key;
    bool left_page; // a try read past the page in page_buf
    datum key;
};

// The position counts keys of the copy of a page in page_buf, and a step
// run again must count in that same copy: in a fresh one, keys before the
// position may have been deleted or moved away by a split, and the keys
// behind them, moved down, would be skipped. A try that finds its key in
// page_buf leaves the copy as it was. A try that runs off it has read
// later pages over it, but by then every key of the copy was returned:
// the step runs again from after that page, reading the later ones anew.
int scan_step(DBM *db, void *context) {
    ScanStep *step = static_cast<ScanStep *>(context);
    db->scan_page = step->scan_page;
    db->scan_key = step->scan_key;
    step->key = null_datum;
    if (!step->first && db->fetched_page >= 0) {
        // The last lookup searched this page without copying it: the scan
        // goes on in it as though it had. A page that cannot be read now
        // counts as empty (read_page leaves page_buf so).
        read_page(db, db->fetched_page);
    }
    if (step->first) {
        // A new scan starts at page 0 even when that page cannot be read,
        // so that the next step goes on after it.
        db->scan_page = 0;
        db->scan_key = 0;
        if (read_page(db, 0) < 0)
            return -1;
    } else if (step->left_page) {
        // An empty page: the scan goes on with the next one.
        memset(db->page_buf, 0, PAGE_SIZE);
        db->page_no = -1;
    }
    bool failed = false;
    step->key = scan_next(db, &failed);
    step->left_page = !step->first && db->scan_page != step->scan_page;
    return failed ? -1 : 0;
}

// A step that ends on a key or at the end of the keys leaves errno as it
// was; one that meets a failed read or a malformed page sets it.
datum run_scan_step(DBM *db, bool first) {
    int saved = errno;
    ScanStep step = {first, db->scan_page, db->scan_key, false, null_datum};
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
