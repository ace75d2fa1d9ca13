/* Symbol visibility of the two shared libraries. Everything is hidden by
 * default; the public functions are marked with these macros. */
#ifndef GYRANT_EXPORT_H
#define GYRANT_EXPORT_H

#if defined(__GNUC__)
#define GYRANT_VISIBLE __attribute__((visibility("default")))
#else
#define GYRANT_VISIBLE
#endif

#define GYRANT_PORTS_API GYRANT_VISIBLE
#define GYRANT_COMMON_API GYRANT_VISIBLE

#ifdef __cplusplus
#define GYRANT_BEGIN_DECLS extern "C" {
#define GYRANT_END_DECLS }
#else
#define GYRANT_BEGIN_DECLS
#define GYRANT_END_DECLS
#endif

#endif /* GYRANT_EXPORT_H */
