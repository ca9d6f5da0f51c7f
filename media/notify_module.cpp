/*
 * Binds the system bus functions into one constant table.
 */
#include "media/notify_module.h"

#include "media/notify.h"

// The captureless lambda converts to the void function pointer that request_display_on, returning
// bool, cannot fill.
extern "C" __attribute__((visibility("default"))) const NotifyModule lumivane_notify_module = {
    module_stamp<NotifyModule>(),
    system_bus_open,
    system_bus_connect,
    // The answer is awaited, not used.
    [] { request_display_on(); },
    system_bus_fd,
    system_bus_read,
};
