/* Basic integer types and branch hints shared by every component. */
#ifndef RUK_TYPES_H
#define RUK_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifndef likely
#define likely(x) __builtin_expect(!!(x), 1)
#endif
#ifndef unlikely
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif

#define RUK_STR_(x) #x
#define RUK_STR(x) RUK_STR_(x)

/* Pointer to the structure that embeds `ptr` as its member `member`. */
#define ruk_container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#define RUK_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#ifdef __cplusplus
#define RUK_EXTERN_C_BEGIN extern "C" {
#define RUK_EXTERN_C_END }
#define RUK_NORETURN [[noreturn]]
#else
#define RUK_EXTERN_C_BEGIN
#define RUK_EXTERN_C_END
#define RUK_NORETURN _Noreturn
#endif

#endif
