/* The part of the HAL client library that a device add-on needs: a direct connection to the
 * HAL daemon, the readiness call and integer properties. Declarations match the full library,
 * so code written against this header builds unchanged where that library is installed. */
#ifndef LIBHAL_H
#define LIBHAL_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LibHalContext_s LibHalContext;

/* Connects to the address in HALD_DIRECT_ADDR. Returns NULL with the error set on failure. */
LibHalContext *libhal_ctx_init_direct(DBusError *error);

DBusConnection *libhal_ctx_get_dbus_connection(LibHalContext *ctx);

/* Tells the daemon that the add-on for udi has started. FALSE with the error set on failure. */
dbus_bool_t libhal_device_addon_is_ready(LibHalContext *ctx, const char *udi, DBusError *error);

/* The int property key of device udi; -1 (and the error set, when error is not NULL) when the
 * daemon answers with an error, with no reply or with a value of another type. */
dbus_int32_t libhal_device_get_property_int(LibHalContext *ctx, const char *udi, const char *key,
                                            DBusError *error);

#ifdef __cplusplus
}
#endif

#endif
