// Host-check rule for ports: every port of a list (ports and ranges) must be
// open (a listening TCP socket or a bound UDP socket, IPv4 or IPv6), or the
// list is denied. Reads the kernel's socket tables; opens no socket.
#pragma once

#include <stddef.h>

#include <bitset>
#include <string>

#include "kyvel_linux/HostChecker/HCRule.h"

class PortHCRule : public HCRule {
public:
    // The open ports of one reading of the tables.
    typedef std::bitset<65536> PortSet;

    PortHCRule(strHash& props, int ruleNum);
    bool evaluateRule(std::string& error) override;

    // Takes a table's text as it is read, line by line, into a set; a table
    // of a million sockets costs no more memory than one of ten.
    class TableReader {
    public:
        // tcp: only listening sockets count.
        TableReader(bool tcp, PortSet& ports) : m_tcp(tcp), m_ports(ports) {}
        void feed(const char* data, size_t len);
        // The last line, when the table does not end with a line feed.
        void finish();
        // Socket lines read.
        size_t lines() const { return m_sockets; }

    private:
        void line();

        bool m_tcp;
        PortSet& m_ports;
        std::string m_line;
        bool m_long = false;  // the rest of a line too long to be a socket's
        size_t m_lineNo = 0;
        size_t m_sockets = 0;
    };
    // One table's whole text into the set; answers the number of socket lines read.
    static size_t parseTable(const char* data, size_t len, bool tcp, PortSet& ports);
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
        bool m_whole = false;
        PortSet m_ports;
    };

private:
    // The four tables into ports; false when the exchange met a limit while
    // they were read, so that what was read is not the host's state.
    static bool populatePortsHash(PortSet& ports);
    static bool readTable(const char* name, bool tcp, PortSet& ports);
    bool findPort(const PortSet& ports) const;

    std::string m_portStr;
    bool m_flag = REQUIRE_EXISTENCE;
    bool m_complete = false;
};
