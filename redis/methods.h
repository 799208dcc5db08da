/*
 * methods.h --
 *
 *	The methods of Storage=Redis beside those of the class layer; the
 *	entry point (morvoredis.cpp) attaches them.
 */
#ifndef MORVOREDIS_METHODS_H
#define MORVOREDIS_METHODS_H

#include <tcl.h>

int RedisServerCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);
int RedisTimeoutCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);

#endif /* MORVOREDIS_METHODS_H */
