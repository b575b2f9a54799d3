/* The few symbols the configuration parser expects the X server to supply, implemented the
 * way a stand-alone program needs them: messages go to standard error, allocation failure
 * ends the program as the server's "no fail" allocators do. */
#ifdef HAVE_XORG_CONFIG_H
#include <xorg-config.h>
#endif

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "os.h"
#include "Xprintf.h"
#include "xf86Config.h"
#include "xf86Optrec.h"

XF86ConfigPtr xf86configptr = NULL;

/* While set, the parser's messages are dropped: for a parse whose failure the caller reports
 * in its own words. */
int xf86config_quiet = 0;

void VErrorF(const char *format, va_list args)
{
    if (!xf86config_quiet)
        vfprintf(stderr, format, args);
}

void ErrorF(const char *format, ...)
{
    va_list args;

    va_start(args, format);
    VErrorF(format, args);
    va_end(args);
}

int XNFasprintf(char **ret, const char *format, ...)
{
    va_list args;
    int size;

    va_start(args, format);
    size = vasprintf(ret, format, args);
    va_end(args);
    if (size < 0) {
        fputs("out of memory\n", stderr);
        abort();
    }
    return size;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t length = strlen(src);

    if (size > 0) {
        size_t copied = length < size - 1 ? length : size - 1;

        memcpy(dst, src, copied);
        dst[copied] = '\0';
    }
    return length;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
    size_t used = strnlen(dst, size);

    if (used == size)
        return size + strlen(src);
    return used + strlcpy(dst + used, src, size - used);
}

/* Splits str at any of the separators into a NULL-terminated array of copies, skipping
 * empty fields. Returns NULL when memory runs out; the caller frees each entry and the array. */
char **xstrtokenize(const char *str, const char *separators)
{
    char **list = NULL;
    char *copy;
    char *saveptr = NULL;
    size_t count = 0;

    if (!str || !(copy = strdup(str)))
        return NULL;
    for (char *token = strtok_r(copy, separators, &saveptr); token;
         token = strtok_r(NULL, separators, &saveptr)) {
        char **grown = realloc(list, (count + 2) * sizeof(*list));

        if (!grown)
            goto fail;
        list = grown;
        if (!(list[count] = strdup(token)))
            goto fail;
        list[++count] = NULL;
    }
    if (!list && !(list = calloc(1, sizeof(*list))))
        goto fail;
    free(copy);
    return list;

fail:
    for (size_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
    free(copy);
    return NULL;
}

/* The boolean value of the named option: deflt when the option is absent or its value is
 * not a boolean word, true when it is present without a value. */
int xf86CheckBoolOption(void *optlist, const char *name, int deflt)
{
    XF86OptionPtr option = xf86findOption(optlist, name);
    Bool value;

    if (!option)
        return deflt;
    if (!xf86optionValue(option))
        return TRUE;
    if (!xf86getBoolValue(&value, xf86optionValue(option)))
        return deflt;
    return value;
}
