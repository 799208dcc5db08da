/*
 * methods.cpp --
 *
 *	The methods of the class Storage=Redis that the other store classes
 *	do not have: server, the URL of the server, and timeout, the seconds
 *	allowed for a connect and each reply. Both may come before open, and
 *	make the object's record (store/class_layer.h) where it has none;
 *	its settings stay across close. The methods every store class has
 *	are the class layer's, over the backend in backend.cpp.
 *
 *	Error codes: MORVO REDIS BADURL for a malformed server URL, MORVO
 *	REDIS BADTIMEOUT for a timeout that is no number of seconds, MORVO
 *	STORAGE ISOPEN for server after open, TCL WRONGARGS.
 */

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "handle.h"
#include "method_prologue.h"
#include "methods.h"
#include "tcl_compat.h"
#include "url.h"

namespace {

/* The largest timeout taken, in seconds (a day). */
const double maxTimeoutSeconds = 86400.0;

const MorvoMethodRule serverRule = {"server", 2, 2, "server url"};
const MorvoMethodRule timeoutRule = {"timeout", 1, 2, "timeout ?seconds?"};

/* Reads a timeout in seconds: a number above 0, at most a day. */
bool
ParseSeconds(Tcl_Obj *o, double *seconds)
{
    double d;
    if (Tcl_GetDoubleFromObj(NULL, o, &d) != TCL_OK || !(d > 0.0) ||
        d > maxTimeoutSeconds) {
        return false;
    }
    *seconds = d;
    return true;
}

} // namespace

/* server url -- names the server for this object; before open only. */
int
RedisServerCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    int code = MorvoMethodBegin(serverRule, cd, interp, objc, objv, &obj);
    if (code != TCL_OK) {
        return code;
    }
    if (StoreRefusedOpen("server", interp, obj)) {
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(obj->cmdName);
    Tcl_Size length;
    const char *url = Tcl_GetStringFromObj(objv[1], &length);
    RedisServer server;
    std::string why;
    if (!ParseServerUrl(std::string(url, length), &server, &why)) {
        why += ".";
        Morvo_ErrorMessage(interp, "Called server on '", name,
                           "', but the URL is malformed: ", why.c_str(),
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADURL", (char *)NULL);
        return TCL_ERROR;
    }
    StoreHandle *h = StoreRecordOf(obj)->handle;
    RedisSetServer(&h->link, server);
    h->serverSet = true;
    return TCL_OK;
}

/* timeout ?seconds? -- the seconds allowed for a connect and for each
 * reply (one setting for both); with an argument, sets them first. The
 * result is the setting in force. */
int
RedisTimeoutCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    int code = MorvoMethodBegin(timeoutRule, cd, interp, objc, objv, &obj);
    if (code != TCL_OK) {
        return code;
    }
    StoreHandle *h = StoreRecordOf(obj)->handle;
    if (objc == 2) {
        double seconds;
        if (!ParseSeconds(objv[1], &seconds)) {
            Morvo_ErrorMessage(interp, "Called timeout on '",
                               Tcl_GetString(obj->cmdName), "', but '",
                               Tcl_GetString(objv[1]),
                               "' is no number of seconds above 0 and at "
                               "most 86400.",
                               (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADTIMEOUT",
                             (char *)NULL);
            return TCL_ERROR;
        }
        RedisSetTimeouts(&h->link, seconds, seconds);
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(h->link.commandSeconds));
    return TCL_OK;
}
