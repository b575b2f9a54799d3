// A device add-on's connection to the HAL daemon: a direct peer-to-peer D-Bus connection to the
// address the daemon puts in the add-on's environment, and the daemon's device methods on it.
#include "libhal.h"

#include <cstdlib>
#include <cstring>

struct LibHalContext_s {
    DBusConnection *connection;
};

namespace {

constexpr const char hal_service[] = "org.freedesktop.Hal";
constexpr const char device_interface[] = "org.freedesktop.Hal.Device";
constexpr const char udi_prefix[] = "/org/freedesktop/Hal/devices/";

// True when udi names a HAL device and can be an object path; otherwise false with the error set.
// The path check matters: libdbus aborts the process when it is handed an invalid object path.
bool check_udi(const char *udi, DBusError *error)
{
    if (udi == nullptr) {
        dbus_set_error(error, DBUS_ERROR_INVALID_ARGS, "No device identifier (udi) given");
        return false;
    }
    if (std::strncmp(udi, udi_prefix, sizeof udi_prefix - 1) != 0 || !dbus_validate_path(udi, nullptr)) {
        dbus_set_error(error, DBUS_ERROR_INVALID_ARGS, "Invalid device identifier (udi) '%s'", udi);
        return false;
    }
    return true;
}

bool check_context(const LibHalContext *ctx, DBusError *error)
{
    if (ctx == nullptr || ctx->connection == nullptr) {
        dbus_set_error(error, DBUS_ERROR_INVALID_ARGS, "No libhal context");
        return false;
    }
    return true;
}

// Calls member of the device interface on udi with one string argument and waits for the reply
// with the library's default time-out. Returns the reply, or NULL with the error set.
DBusMessage *call_device_method(LibHalContext *ctx, const char *udi, const char *member, const char *argument,
                                DBusError *error)
{
    DBusMessage *message = dbus_message_new_method_call(hal_service, udi, device_interface, member);
    if (message == nullptr) {
        dbus_set_error(error, DBUS_ERROR_NO_MEMORY, "Cannot build the %s call", member);
        return nullptr;
    }
    if (!dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        dbus_set_error(error, DBUS_ERROR_NO_MEMORY, "Cannot build the %s call", member);
        return nullptr;
    }
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(ctx->connection, message, -1, error);
    dbus_message_unref(message);
    return reply;
}

}  // namespace

LibHalContext *libhal_ctx_init_direct(DBusError *error)
{
    const char *address = std::getenv("HALD_DIRECT_ADDR");
    if (address == nullptr) {
        dbus_set_error(error, DBUS_ERROR_BAD_ADDRESS,
                       "HALD_DIRECT_ADDR is not set: no address of the HAL daemon to connect to");
        return nullptr;
    }
    LibHalContext *ctx = static_cast<LibHalContext *>(std::calloc(1, sizeof *ctx));
    if (ctx == nullptr) {
        dbus_set_error(error, DBUS_ERROR_NO_MEMORY, "Not enough memory for a libhal context");
        return nullptr;
    }
    ctx->connection = dbus_connection_open(address, error);
    if (ctx->connection == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

DBusConnection *libhal_ctx_get_dbus_connection(LibHalContext *ctx)
{
    return ctx == nullptr ? nullptr : ctx->connection;
}

dbus_bool_t libhal_device_addon_is_ready(LibHalContext *ctx, const char *udi, DBusError *error)
{
    if (!check_context(ctx, error) || !check_udi(udi, error))
        return FALSE;
    DBusMessage *reply = call_device_method(ctx, udi, "AddonIsReady", udi, error);
    if (reply == nullptr)
        return FALSE;
    dbus_message_unref(reply);
    return TRUE;
}

dbus_int32_t libhal_device_get_property_int(LibHalContext *ctx, const char *udi, const char *key,
                                            DBusError *error)
{
    if (!check_context(ctx, error) || !check_udi(udi, error))
        return -1;
    if (key == nullptr) {
        dbus_set_error(error, DBUS_ERROR_INVALID_ARGS, "No property key given");
        return -1;
    }
    DBusMessage *reply = call_device_method(ctx, udi, "GetPropertyInteger", key, error);
    if (reply == nullptr)
        return -1;
    dbus_int32_t value = -1;
    DBusMessageIter iter;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_INT32) {
        dbus_message_iter_get_basic(&iter, &value);
    } else {
        dbus_set_error(error, DBUS_ERROR_INVALID_SIGNATURE,
                       "Property %s: GetPropertyInteger answered with signature '%s', not 'i'", key,
                       dbus_message_get_signature(reply));
    }
    dbus_message_unref(reply);
    return value;
}
