// Host-check rule for ports: every port of a list (ports and ranges) must be
// open (a listening TCP socket or a bound UDP socket, IPv4 or IPv6), or the
// list is denied. Reads the kernel's socket tables; opens no socket.
#pragma once

#include <stddef.h>

#include <map>
#include <string>

#include "kyvel_linux/HostChecker/HCRule.h"

class PortHCRule : public HCRule {
public:
    PortHCRule(strHash& props, int ruleNum);
    ~PortHCRule() override;
    bool evaluateRule(std::string& error) override;

    // One table's text into the set; tcp: only listening sockets count.
    // Answers the number of socket lines read.
    static size_t parseTable(const char* data, size_t len, bool tcp, std::map<int, bool>& ports);
    // The table folder; tests and benchmarks point it elsewhere.
    static void setProcNetDir(const std::string& dir);

private:
    void populatePortsHash();
    bool readTable(const char* name, bool tcp);
    bool findPort();

    std::string m_portStr;
    bool m_flag = REQUIRE_EXISTENCE;
    std::map<int, bool> m_hashPorts;
    bool m_complete = false;
};
