#include "media/notify_module.h"

#include "media/notify.h"

namespace {

void display_on_send_system_bus() { display_on_send(system_bus_connection()); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const NotifyModule lumivane_notify_module = {
    system_bus_open, system_bus_connect, display_on_send_system_bus, display_on_wait,
};
