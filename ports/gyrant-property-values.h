/* The values a published property takes beyond what its GObject
 * param spec says: a string property that carries the value names of an
 * enumeration, an integer property that takes a fixed set of numbers. The
 * port kinds mark their properties once in their class initialisers; the
 * D-Bus property bridge refuses a write of any other value before it
 * reaches the port. Inside the library only. */
#ifndef GYRANT_PROPERTY_VALUES_H
#define GYRANT_PROPERTY_VALUES_H

#include <glib-object.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

/* The string property takes the value names of enum_type only (compared
 * exactly). */
GYRANT_PORTS_API void gyrant_property_takes_enum_names(GParamSpec *pspec, GType enum_type);
/* The integer property takes the count values only; values must stay valid
 * for the life of the process (a static table). */
GYRANT_PORTS_API void gyrant_property_takes_ints(GParamSpec *pspec, const gint *values, gsize count);

/* TRUE when value, of the property's own type, is one the property takes:
 * within the range of its param spec and, where it is marked, a name of
 * its enumeration or one of its numbers. Otherwise FALSE, with *what (when
 * not null, freed by the caller) saying what the property takes ("7 to 8",
 * "one of None, Even, Odd, Mark, Space"). */
GYRANT_PORTS_API gboolean gyrant_property_value_taken(GParamSpec *pspec, const GValue *value, gchar **what);

GYRANT_END_DECLS

#endif /* GYRANT_PROPERTY_VALUES_H */
