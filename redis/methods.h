/*
 * methods.h --
 *
 *	The per-object record and the method handlers of the class
 *	Storage=Redis; the entry point (morvoredis.cpp) attaches them.
 */
#ifndef MORVOREDIS_METHODS_H
#define MORVOREDIS_METHODS_H

#include <tcl.h>

int RedisServerCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);
int RedisTimeoutCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int RedisOpenCmd(ClientData cd, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[]);
int RedisCloseCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);
int RedisSetCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[]);
int RedisExistsCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);
int RedisNamesCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);
int RedisUnsetCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);
int RedisFirstKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]);
int RedisNextKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int RedisTransactionCmd(ClientData cd, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]);
int RedisDestroyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int RedisSyncCmd(ClientData cd, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[]);
int RedisSyncModeCmd(ClientData cd, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]);

#endif /* MORVOREDIS_METHODS_H */
