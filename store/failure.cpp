/*
 * failure.cpp --
 *
 *	How a backend says why an operation failed (backend.h), and how the
 *	layer puts that into a method's message and error code.
 */

#include <errno.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "tcl_compat.h"

// A filled StoreFailure owns one reference to its error code: StoreFail takes it, and
// StoreFailureClear drops it on a refill, after StoreFailed has reported it, or at destruction.
void
StoreFail(StoreFailure *f, StoreForm form, const std::string &reason,
          Tcl_Obj *code)
{
    // Counted before the clear, so that a code already held by f alone is not freed when f is
    // refilled with it.
    Tcl_IncrRefCount(code);
    StoreFailureClear(f);
    f->form = form;
    f->reason = reason;
    f->errorCode = code;
}

StoreFailure::~StoreFailure()
{
    StoreFailureClear(this);
}

void
StoreFailureClear(StoreFailure *f)
{
    // The null makes a second clear do nothing, as when the destructor follows StoreFailed; form
    // and reason keep their old values.
    if (f->errorCode != nullptr) {
        Tcl_DecrRefCount(f->errorCode);
        f->errorCode = nullptr;
    }
}

Tcl_Obj *
StoreCode(std::initializer_list<const char *> words)
{
    // Returned with a reference count of zero; StoreFail takes the first reference.
    Tcl_Obj *code = Tcl_NewListObj(0, NULL);
    for (const char *w : words) {
        Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(w, -1));
    }
    return code;
}

Tcl_Obj *
StorePosixCode(int err)
{
    // Tcl_ErrnoId reads errno, not an argument.
    errno = err;
    return StoreCode({"POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(err)});
}

int
StoreFailed(Tcl_Interp *interp, const char *method, const char *name,
            const std::string &what, StoreFailure *f)
{
    Tcl_ResetResult(interp);
    switch (f->form) {
    case STORE_CALL:
        Morvo_ErrorMessage(interp, "Called ", method, " on '", name,
                           "', but ", f->reason.c_str(), (char *)NULL);
        break;
    case STORE_INLINE:
        Morvo_ErrorMessage(interp, what.c_str(), ": ", f->reason.c_str(),
                           (char *)NULL);
        break;
    case STORE_BELOW:
        Morvo_ErrorMessage(interp, what.c_str(), ".", (char *)NULL);
        // The first call starts the error trace from the result, so the message must be set before
        // it; the reason shows only in the trace.
        Tcl_AddErrorInfo(interp, "\n    (");
        Tcl_AddErrorInfo(interp, f->reason.c_str());
        Tcl_AddErrorInfo(interp, ")");
        break;
    }
    if (f->errorCode != nullptr) {
        Tcl_SetObjErrorCode(interp, f->errorCode);
    }
    StoreFailureClear(f);
    return TCL_ERROR;
}

