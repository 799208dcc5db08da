/*
 * tcl_compat.h --
 *
 *	What Tcl 9 declares and Tcl 8.6 does not, so that one source builds
 *	against both: the type of lengths and counts (Tcl_Size, an int in
 *	8.6), the byte-array access that may fail, and the argument type of
 *	a Tcl_FreeProc (char * in 8.6, void * from Tcl 9 on).
 */
#ifndef MORVO_TCL_COMPAT_H
#define MORVO_TCL_COMPAT_H

#include <limits.h>
#include <tcl.h>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#define TCL_SIZE_MODIFIER ""
#endif

#if TCL_MAJOR_VERSION < 9
/* 8.6 truncates characters above U+00FF instead of failing. */
#define Tcl_GetBytesFromObj(interp, objPtr, sizePtr) \
    Tcl_GetByteArrayFromObj((objPtr), (sizePtr))
typedef char *Morvo_FreeProcArg;
#else
typedef void *Morvo_FreeProcArg;
#endif

#endif /* MORVO_TCL_COMPAT_H */
