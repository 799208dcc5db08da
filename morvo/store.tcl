# store.tcl --
#
#	The package morvo::store: the base class Storage of the persistent
#	stores. A store is a subclass (such as Storage=Sdbm) whose methods
#	open, close, set, exists, unset, names, firstkey and nextkey work on
#	one database per object.

package require Morvo 1.1

Class Storage

package provide morvo::store 1.1
