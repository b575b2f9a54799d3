// The X configuration file as cardtool reads, changes and writes it through libxf86config.
#pragma once

#include <string>

#include "libxf86config.h"

// The Device section whose Driver cardtool reads and changes: the Device of the Screen named by
// the first Screen line of the first ServerLayout. Returns nullptr when a step finds nothing
// or the Driver is missing or empty.
XF86ConfDevicePtr driver_device(XF86ConfigPtr config);

// Puts a copy of new_driver in place of the device's Driver. Returns false when out of memory.
bool set_driver(XF86ConfDevicePtr device, const std::string &new_driver);

// The whole configuration as xf86writeConfigFile writes it, in *text. Returns false with
// *errnum set.
bool render_config(XF86ConfigPtr config, std::string *text, int *errnum);

// Replaces the file at found_path (the target when it is a symbolic link) with text, keeping
// its owner and mode: text goes to a temporary file in the same directory, which must parse
// again and name new_driver as its driver before it is renamed over the file. Needs the
// library's open configuration closed (it parses the temporary file with it). On failure the
// file is left as it was, the temporary file is removed, and *errnum is set (0 when there is
// no system error behind the failure).
bool replace_config_file(const std::string &found_path, const std::string &text,
                         const std::string &new_driver, int *errnum);
