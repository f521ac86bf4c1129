/*
 * Forwards every call to the AdapterBase created in the constructor and deleted in the destructor,
 * so the tun device lives exactly as long as this Adapter. establish reports false when no
 * AdapterBase exists. The other forwarders dereference it directly and rely on the constructor
 * having set it.
 */
#include "xplatform/qszrsvc/Adapter.h"

Adapter::Adapter(IpsecSession* session) : m_adapter(new AdapterBase(session)) {}

// Deleting the AdapterBase unregisters its I/O handler and closes any open tun device.
Adapter::~Adapter() { delete m_adapter; }

bool Adapter::establish() { return m_adapter ? m_adapter->establish() : false; }

bool Adapter::open() { return m_adapter->open(); }
void Adapter::close() { m_adapter->close(); }
void Adapter::suspend() { m_adapter->suspend(); }
void Adapter::resume() { m_adapter->resume(); }
bool Adapter::configure(const IpsecTlvMessage& msg) { return m_adapter->configure(msg); }
bool Adapter::setRemoteAddr(const sockaddr* addr, int len) { return m_adapter->setRemoteAddr(addr, len); }
bool Adapter::sendToTun(IpsecPacket& pkt) { return m_adapter->sendToTun(pkt); }

uint32_t Adapter::badPkts() const { return m_adapter->badPkts(); }
uint32_t Adapter::sentPkts() const { return m_adapter->sentPkts(); }
uint32_t Adapter::recvPkts() const { return m_adapter->recvPkts(); }
uint32_t Adapter::sentBytes() const { return m_adapter->sentBytes(); }
uint32_t Adapter::recvBytes() const { return m_adapter->recvBytes(); }

QSStr Adapter::getTunIfname() const { return m_adapter->ifName(); }
