/*
 * morvo_stubs.cpp --
 *
 *	The stub binding that every stubs-enabled extension of Morvo links:
 *	Morvo_InitStubs and the table pointer the macros of morvo.h call
 *	through. Each extension library gets its own copy.
 */

#define USE_MORVO_STUBS
#include "morvo.h"

/*
 * Morvo's stub table. Written only by Morvo_InitStubs, and only with a
 * table that passed its checks, so that a failed load into one interpreter
 * never disturbs the objects of another that loaded the library earlier.
 */
const MorvoStubs *morvoStubsPtr = NULL;

/*
 * Whether the bound table has the slot morvo_SetObjectCleanup: Morvo 1.2
 * added it at the end, and the tables of earlier versions end before it.
 * Written with morvoStubsPtr.
 */
int morvoHasObjectCleanup = 0;

/*
 * Morvo_InitStubs --
 *	Requires the package Morvo (version, exact) and binds the stub table
 *	it registered as its client data.
 * Results:
 *	The version present, or NULL when the package cannot be required or
 *	has no valid stub table; morvoStubsPtr is then left as it was.
 */
const char *
Morvo_InitStubs(Tcl_Interp *interp, const char *version, int exact)
{
    const MorvoStubs *stubs = NULL;
    const char *actual = Tcl_PkgRequireEx(interp, "Morvo", version, exact,
                                          &stubs);
    if (actual == NULL) {
        return NULL;
    }
    if (stubs == NULL || stubs->magic != MORVO_STUBS_MAGIC) {
        return NULL;
    }
    bool hasCleanup =
        Tcl_PkgPresentEx(interp, "Morvo", MORVO_CLEANUP_VERSION, 0, NULL)
        != NULL;
    if (!hasCleanup) {
        Tcl_ResetResult(interp); /* the failed check's message */
    }
    morvoStubsPtr = stubs;
    morvoHasObjectCleanup = hasCleanup;
    return actual;
}
