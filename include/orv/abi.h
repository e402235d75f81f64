/* What every public header of the platform shares: C linkage for the calls, layout checks
 * that hold in C and in C++, and the 64-bit processes the layouts are written for. Each
 * header compiles on its own as C99 (GNU compilers) and as C++17. */
#ifndef ORV_ABI_H
#define ORV_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ORV_BEGIN_DECLS extern "C" {
#define ORV_END_DECLS }
#define ORV_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define ORV_BEGIN_DECLS
#define ORV_END_DECLS
/* C11's assertion, which GNU compilers also take in C99 mode. */
#define ORV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Exported calls: the libraries' lists of exported names decide what leaves them. */
#define ORV_API __attribute__((visibility("default")))

ORV_STATIC_ASSERT(sizeof(void*) == 8, "the platform runs 64-bit processes");

#endif
