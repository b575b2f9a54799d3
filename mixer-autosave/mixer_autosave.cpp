// mixer-autosave: a HAL device add-on for an ALSA sound card. At start it asks for the card's
// mixer settings to be restored, then asks for them to be saved at a fixed interval until it is
// killed. The work itself is done by the handler of org.freedesktop.Hal.Device.Alsa for the device.
#include <cstdlib>

#include <dbus/dbus.h>
#include <libhal.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int default_interval = 600;

// The connection to the HAL daemon, made once and kept for the life of the process.
LibHalContext *hal_ctx;

// Sends one method call of the ALSA interface to the device and waits for the reply. The outcome
// is neither reported nor passed on: a failed save is simply asked for again next time.
void call_alsa_method(LibHalContext *ctx, const char *udi, const char *method)
{
    DBusConnection *connection = libhal_ctx_get_dbus_connection(ctx);
    DBusMessage *message =
        dbus_message_new_method_call("org.freedesktop.Hal", udi, "org.freedesktop.Hal.Device.Alsa", method);
    if (message == nullptr)
        return;

    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, message, -1, &error);
    if (reply != nullptr) {
        dbus_message_unref(message);
        dbus_message_unref(reply);
    } else {
        dbus_error_free(&error);
        dbus_message_unref(message);
    }
}

}  // namespace

int main()
{
    const char *udi = std::getenv("UDI");

    DBusError error;
    dbus_error_init(&error);
    hal_ctx = libhal_ctx_init_direct(&error);
    if (hal_ctx == nullptr) {
        // A library may fail without saying why; never hand syslog a null string.
        syslog(LOG_INFO, "Unable to initialise libhal context: %s",
               error.message != nullptr ? error.message : "no reason given");
        dbus_error_free(&error);
        return 1;
    }

    // Without UDI there is no device to serve and no object path to call: end as for a device
    // that is not ready, before anything is sent.
    dbus_error_init(&error);
    if (udi == nullptr || !libhal_device_addon_is_ready(hal_ctx, udi, &error)) {
        dbus_error_free(&error);
        return 1;
    }

    call_alsa_method(hal_ctx, udi, "RestoreMixer");

    int interval = libhal_device_get_property_int(hal_ctx, udi, "alsa.mixed.autosave_interval", nullptr);
    if (interval <= 0)
        interval = default_interval;

    for (;;) {
        sleep(static_cast<unsigned>(interval));
        call_alsa_method(hal_ctx, udi, "SaveMixer");
    }
}
