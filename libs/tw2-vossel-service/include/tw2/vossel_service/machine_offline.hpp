#pragma once
// Whether the machine has a usable network interface.

#include <sys/socket.h>

namespace tw2::vossel_service {

// True when no interface is up, running, not a loopback and has a usable
// address; false when the interface list cannot be read. The answer is kept
// process-wide (behind a mutex) and given again for one second.
bool machine_offline();

// The address rule: IPv4 other than 0.0.0.0, 127.0.0.0/8 and 169.254.0.0/16;
// IPv6 other than fe80::/10, :: and ::1. Other families are not usable.
bool is_usable_interface_address(const sockaddr* address);

}  // namespace tw2::vossel_service
