/* The one declaration the parser takes from the X server's own xf86Config.h: the global
 * configuration record that xf86readConfigFile fills (and reuses when it is already set). */
#ifndef XF86CONFIG_COMPAT_XF86CONFIG_H
#define XF86CONFIG_COMPAT_XF86CONFIG_H

#include "xf86Parser.h"

extern XF86ConfigPtr xf86configptr;

#endif
