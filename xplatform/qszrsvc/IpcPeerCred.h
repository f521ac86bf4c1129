// Who owns the socket at the other end of a loopback TCP connection, asked
// of the kernel (NETLINK_SOCK_DIAG): the control port's peer check.
#pragma once

#include <sys/types.h>

// The owner of the socket that sock is connected to. False (errno set) when
// the kernel cannot tell (no such socket, netlink refused).
bool IpcPeerSocketOwner(int sock, uid_t* uid);
