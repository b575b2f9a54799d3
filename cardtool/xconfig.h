// The X configuration file as cardtool reads, changes and writes it through libxf86config.
#pragma once

#include <string>
#include <sys/types.h>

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

// Whether text, parsed by the library, names driver as its driver (found as driver_device finds
// it). Needs the library's open configuration closed. Returns false with *errnum set when the
// check itself cannot be made, false with *errnum 0 when the text does not read back so.
bool reads_back_with_driver(const std::string &text, const std::string &driver, int *errnum);

// Replaces the file at found_path (the target when it is a symbolic link) with text, keeping
// its owner, mode and extended attributes (ACLs included). The new file is made unnamed in the
// same directory and given its name only at the end, by a rename over the old one, so that no
// failure and no kill leaves a half-written file under either name. *old_links is the number
// of hard links the old file had: the other names keep the old content. On failure the file
// is left as it was and *errnum is set.
bool replace_config_file(const std::string &found_path, const std::string &text, nlink_t *old_links,
                         int *errnum);
