/* The C library facilities the parser's headers test for. glibc 2.36 has all of these
 * except strlcpy, which xf86config_compat.c supplies. */
#ifndef XF86CONFIG_COMPAT_DIX_CONFIG_H
#define XF86CONFIG_COMPAT_DIX_CONFIG_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#define HAVE_ASPRINTF 1
#define HAVE_VASPRINTF 1
#define HAVE_REALLOCARRAY 1
#define HAVE_STRCASECMP 1
#define HAVE_STRNCASECMP 1
#define HAVE_STRCASESTR 1
#define HAVE_STRNDUP 1
/* Without it the writer's set-user-ID path takes a fork fallback that inverts its result. */
#define HAVE_SETEUID 1
/* As the server's own build finds it: without it list.h walks its lists through a member of a
 * null pointer, undefined behaviour on every empty list the writer and the free functions walk. */
#define HAVE_TYPEOF 1

#endif
