// The checks of kyveldiag. Each prints a label and its result to the report
// stream and writes the same text to the default log (event "zrdiag").
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Paths the checks read or run, in one table so tests can point an entry at
// a file of their own. Set only from code.
struct ZrDiagPaths {
    const char* ifconfig;    // "/sbin/ifconfig"
    const char* ip;          // "/sbin/ip"
    const char* pidofSbin;   // "/sbin/pidof"
    const char* pidofBin;    // "/bin/pidof"
    const char* ping;        // "/bin/ping"
    const char* route;       // "/sbin/route"
    const char* procRoute;   // "/proc/net/route"
    const char* ipForward;   // "/proc/sys/net/ipv4/ip_forward"
    const char* resolvConf;  // "/etc/resolv.conf"
};
const ZrDiagPaths& ZrDiagDefaultPaths();

// One IPv4 interface entry as SIOCGIFCONF lists it.
struct ZrDiagInterface {
    std::string name;
    in_addr addr;
};

// Every entry of SIOCGIFCONF on sock, the buffer grown in whole entries until
// the kernel leaves room over; false when the ioctl fails.
bool ZrDiagListInterfaces(int sock, std::vector<ZrDiagInterface>& out);

// The name server a resolv.conf line gives the resolver (glibc's reading),
// as the address text it stands for; false when the resolver skips the line.
bool ZrDiagNameServerOfLine(const std::string& line, std::string* addr);

// The kernel's eight-hex-digit form of an IPv4 address in /proc/net/route.
bool ZrDiagHexToAddr(const char* hex, in_addr* out);

class ZrDiag {
public:
    explicit ZrDiag(FILE* out = stdout, const ZrDiagPaths& paths = ZrDiagDefaultPaths());

    void versionBanner();
    void tableHeader();
    void tableTrailer();
    void diagHeading();
    void installationCheck();
    void serviceTest();
    void tunnelTest();
    // False when the host details ended early.
    bool hostDetails();
    // False when the route file cannot be read (the program then ends with 1).
    bool gatewayPing();
    bool loopbackTest();
    void adapterTest();
    void resolveTest(const char* host);

    // The usage text on standard error.
    static void usage(const char* prog);

private:
    void print(const char* text);
    void outf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void line(const char* text);  // a result: the text and a line feed
    int run(const std::vector<std::string>& argv, const char* output = "/dev/null");
    bool tunInterfaceCheck();
    void pingResult(const std::string& addr);
    void routeInfo();

    FILE* m_out;
    ZrDiagPaths m_paths;
};

// The program: runs the option words in order; its exit status.
int ZrDiagMain(int argc, char** argv, ZrDiag& diag);
