/* Build settings of the X server's configuration parser, with Debian's paths.
 * The parser's sources include this file when HAVE_XORG_CONFIG_H is defined. */
#ifndef XF86CONFIG_COMPAT_XORG_CONFIG_H
#define XF86CONFIG_COMPAT_XORG_CONFIG_H

#include "dix-config.h"

#define PROJECTROOT "/usr"
#define SYSCONFDIR "/etc"
#define DATADIR "/usr/share"
#define XCONFIGFILE "xorg.conf"
#define XCONFIGDIR "xorg.conf.d"

#endif
