// The IPv6 rules of a full tunnel as a lab snapshot lists them (chain order,
// after the policies), for an IPv6 first hop and the port the channel uses.
#pragma once

#include <string>
#include <vector>

namespace ip6rules {

// Only the channel's TCP connection to the first hop's port (in: only as
// part of it, or an ICMPv6 error about it) and neighbour and router
// discovery as RFC 4861 receives them get past the DROP rules.
inline std::vector<std::string> firstHopRules(const std::string& hop, int port) {
    const std::string mark = " -m comment --comment zr_client", p = std::to_string(port);
    auto rule = [&](const char* chain, const std::string& match, const char* target) {
        return std::string("ip6tables -A ") + chain + match + mark + " -j " + target;
    };
    auto ndp = [&](const char* chain) {
        return std::vector<std::string>{
            rule(chain, " -p ipv6-icmp -m icmp6 --icmpv6-type 136 -m hl --hl-eq 255", "ACCEPT"),
            rule(chain, " -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255", "ACCEPT")};
    };
    std::vector<std::string> r = {
        rule("INPUT", " -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type 134 -m hl --hl-eq 255", "ACCEPT")};
    for (const std::string& x : ndp("INPUT")) r.push_back(x);
    r.push_back(rule("INPUT",
                     " -p ipv6-icmp -m conntrack --ctstate RELATED --ctproto 6 --ctorigdst " + hop +
                         " --ctorigdstport " + p,
                     "ACCEPT"));
    r.push_back(rule("INPUT", " -s " + hop + "/128 -p tcp -m tcp --sport " + p +
                                  " -m conntrack --ctstate RELATED,ESTABLISHED",
                     "ACCEPT"));
    r.push_back(rule("INPUT", "", "DROP"));
    r.push_back(rule("FORWARD", "", "DROP"));
    r.push_back(rule("OUTPUT", " -d ff02::2/128 -p ipv6-icmp -m icmp6 --icmpv6-type 133 -m hl --hl-eq 255", "ACCEPT"));
    for (const std::string& x : ndp("OUTPUT")) r.push_back(x);
    r.push_back(rule("OUTPUT", " -d " + hop + "/128 -p tcp -m tcp --dport " + p, "ACCEPT"));
    r.push_back(rule("OUTPUT", "", "DROP"));
    return r;
}

}  // namespace ip6rules
