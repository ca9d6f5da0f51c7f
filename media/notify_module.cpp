#include "media/notify_module.h"

#include "media/notify.h"

namespace {

void request_display_on_system_bus() { request_display_on(system_bus_connection()); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const NotifyModule lumivane_notify_module = {
    module_stamp<NotifyModule>(),
    system_bus_connect, request_display_on_system_bus,
};
