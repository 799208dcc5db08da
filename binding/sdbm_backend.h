/*
 * sdbm_backend.h --
 *
 *	The backend of Storage=Sdbm: the class layer (store/class_layer.h)
 *	over the engine. The handlers are not exported from the library; the
 *	entry point (morvosdbm.cpp) attaches the layer's methods to the
 *	class.
 */
#ifndef MORVOSDBM_SDBM_BACKEND_H
#define MORVOSDBM_SDBM_BACKEND_H

#include "morvo.h"
#include "sdbm.h"

/* The database open in OBJ (an object of Storage=Sdbm), or null: for the
 * test probe, which writes items the class would not. */
DBM *SdbmDatabaseOf(Morvo_Object *obj);

#endif /* MORVOSDBM_SDBM_BACKEND_H */
