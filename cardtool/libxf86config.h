// The X server's configuration parser, included with C linkage (its headers declare none).
#pragma once

extern "C" {
#include <xf86Parser.h>

// The record that xf86readConfigFile fills; it reuses the record already here when set.
extern XF86ConfigPtr xf86configptr;

// While non-zero, the parser's messages are dropped (a server symbol of compat/xf86config).
extern int xf86config_quiet;
}
