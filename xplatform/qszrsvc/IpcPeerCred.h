// Who owns the socket at the other end of a loopback TCP connection, asked
// of the kernel (NETLINK_SOCK_DIAG): the control port's peer check.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// What the kernel reports of the socket at the other end.
struct IpcPeerSocket {
    uid_t uid = uid_t(-1);
    uint32_t inode = 0;  // 0: no process holds it (orphaned, TIME_WAIT, not yet accepted)
    uint8_t state = 0;   // TCP state (TCP_ESTABLISHED ...)
    // Only a socket a process holds reports its real owner: an orphaned or
    // TIME_WAIT one (and, on older kernels, one not yet accepted) says uid 0.
    bool live() const;
};

// The kernel's record of the socket that sock is connected to. False (errno
// set) when the kernel cannot tell (no such socket, netlink refused).
bool IpcPeerSocketInfo(int sock, IpcPeerSocket* peer);

// The owner of the socket that sock is connected to, when that socket is
// live. False (errno set; ENOTCONN for a socket no process holds) otherwise.
bool IpcPeerSocketOwner(int sock, uid_t* uid);
