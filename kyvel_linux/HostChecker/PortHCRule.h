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

    // While one is alive, every port rule evaluated reads the socket tables
    // once between them: one evaluation of a whole policy table is one moment,
    // and a long table of port rules costs one reading, not one per rule. A
    // nested one (a new evaluation after a remediation) reads afresh.
    class TableSnapshot {
    public:
        TableSnapshot();
        ~TableSnapshot();
        TableSnapshot(const TableSnapshot&) = delete;
        TableSnapshot& operator=(const TableSnapshot&) = delete;

    private:
        friend class PortHCRule;
        TableSnapshot* m_outer;
        bool m_read = false;
        std::map<int, bool> m_ports;
    };

private:
    void populatePortsHash();
    bool readTable(const char* name, bool tcp);
    bool findPort();

    std::string m_portStr;
    bool m_flag = REQUIRE_EXISTENCE;
    std::map<int, bool> m_hashPorts;
    bool m_complete = false;
};
