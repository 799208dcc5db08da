/* Uses the engine's public header from C: open, store, fetch, scan, close.
 * sdbm.h alone brings what its calls need (O_RDWR, mode_t). */
#include <stdio.h>
#include <string.h>

#include "sdbm.h"

/* Stores one pair, fetches it back and checks that a scan yields exactly one key; the first
   mismatch exits with 1. Opening with O_TRUNC matters, as keys left by an earlier run would break
   the scan check. */
int main(int argc, char **argv) {
    char path[4096];
    snprintf(path, sizeof path, "%s", argc > 1 ? argv[1] : "c_api_db");
    DBM *db = dbm_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (db == NULL) {
        perror("dbm_open");
        return 1;
    }
    datum key = {"color", 5};
    datum value = {"red", 3};
    if (dbm_store(db, key, value, DBM_REPLACE) != 0) {
        fprintf(stderr, "dbm_store failed\n");
        return 1;
    }
    datum got = dbm_fetch(db, key);
    /* The size is compared first, so memcmp does not read a datum of another length. */
    if (got.dsize != 3 || memcmp(got.dptr, "red", 3) != 0) {
        fprintf(stderr, "dbm_fetch returned the wrong value\n");
        return 1;
    }
    datum first = dbm_firstkey(db);
    if (first.dsize != 5 || dbm_nextkey(db).dptr != NULL) {
        fprintf(stderr, "the scan did not return the one key\n");
        return 1;
    }
    dbm_close(db);
    puts("ok");
    return 0;
}
