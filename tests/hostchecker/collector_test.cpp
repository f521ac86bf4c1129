// The collector: policy messages in their accepted and broken forms, the
// table across messages, evaluation order and verdicts, remediation and
// the calls it makes back to the TNC client.
// TIMEOUT: 60
#include <gtest/gtest.h>

#include <functional>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

namespace {

// One call the collector made to TNC_TNCC_SendMessage: the connection and the message text.
struct Sent {
    TNC_ConnectionID conn;
    std::string text;
};
// Every message sent, in order; the verdict always comes before the result text.
std::vector<Sent> g_sent;
// The connections for which a handshake retry was requested.
std::vector<TNC_ConnectionID> g_retries;
// The message types the collector reported; each report replaces the one before.
std::vector<TNC_MessageType> g_reported;
// When true, testBind binds no function at all.
bool g_bindNothing = false;

// Checks that every sent message has the collector's message type, then records its connection and
// text.
extern "C" TNC_Result captureSend(TNC_IMCID, TNC_ConnectionID c, TNC_BufferReference m, TNC_UInt32 n, TNC_MessageType t) {
    EXPECT_EQ(0x00058316u, t);
    g_sent.push_back({c, std::string(reinterpret_cast<char*>(m), n)});
    return 0;
}
// assign keeps only the latest report.
extern "C" TNC_Result captureReport(TNC_IMCID, TNC_MessageTypeList l, TNC_UInt32 n) {
    g_reported.assign(l, l + n);
    return 0;
}
extern "C" TNC_Result captureRetry(TNC_IMCID, TNC_ConnectionID c, TNC_RetryReason) {
    g_retries.push_back(c);
    return 0;
}
// Resolves the three client functions the collector calls to the capture functions; any other
// name, or every name while g_bindNothing is set, gets null and result 9.
extern "C" TNC_Result testBind(TNC_IMCID, char* name, void** out) {
    *out = nullptr;
    if (g_bindNothing) return 9;
    std::string n = name;
    if (n == "TNC_TNCC_SendMessage") *out = reinterpret_cast<void*>(&captureSend);
    if (n == "TNC_TNCC_ReportMessageTypes") *out = reinterpret_cast<void*>(&captureReport);
    if (n == "TNC_TNCC_RequestHandshakeRetry") *out = reinterpret_cast<void*>(&captureRetry);
    return *out ? 0 : 9;
}

// The collector is a singleton, so its policy table outlives each test; the fixture starts each
// test with it initialized, bound to the captures and with an empty table.
class Collector : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        g_retries.clear();
        g_bindNothing = false;
        TNC_Version v = 0;
        // Only version 1 is offered, and it must be the one chosen.
        ASSERT_EQ(0u, TNC_IMC_Initialize(0, 1, 1, &v));
        ASSERT_EQ(1u, v);
        ASSERT_EQ(0u, TNC_IMC_ProvideBindFunction(0, &testBind));
        // Cleared in SetUp and TearDown so no policy leaks between tests sharing the singleton.
        imc().clearPolicyHash();
    }
    void TearDown() override { imc().clearPolicyHash(); }
    static HCLinuxImc& imc() { return HCLinuxImc::getInstance(); }
    // Hands m to the collector as one message of its type on connection conn; the length is
    // passed, so m need not end in a NUL byte.
    static TNC_Result receive(const std::string& m, TNC_ConnectionID conn = 5) {
        return TNC_IMC_ReceiveMessage(0, conn, reinterpret_cast<TNC_BufferReference>(const_cast<char*>(m.data())),
                                      TNC_UInt32(m.size()), 0x00058316);
    }
    // The names in the order policies() holds them.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : imc().policies()) n.push_back(e.first);
        return n;
    }
    // The quoted form, or the bare form in capitals whose value ends at the first ">".
    static std::string param(const std::string& value, bool quoted = true) {
        return quoted ? "<param name=\"parameter1\" value=\"" + value + "\">" : "<PARAM NAME=parameter1 VALUE=" + value + ">";
    }
};

TEST_F(Collector, VersionsAndBinding) {
    TNC_Version v = 9;
    // A range without version 1 (2 to 2, or 1 to 0) is refused with 3 and leaves v as it was,
    // still 9.
    EXPECT_EQ(3u, TNC_IMC_Initialize(0, 2, 2, &v));
    EXPECT_EQ(3u, TNC_IMC_Initialize(0, 1, 0, &v));
    EXPECT_EQ(9u, v);
    // By the time SetUp has run, exactly one type has been reported: the collector's.
    EXPECT_EQ(std::vector<TNC_MessageType>{0x00058316}, g_reported);
    // Starting a handshake sends the text "policy request" to the gateway.
    EXPECT_EQ(0u, TNC_IMC_BeginHandshake(0, 0));
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ("policy request", g_sent[0].text);
    // An IMC ID other than 0 is refused with 6, both when starting a handshake and when receiving.
    EXPECT_EQ(6u, TNC_IMC_BeginHandshake(1, 0));
    EXPECT_EQ(6u, TNC_IMC_ReceiveMessage(3, 0, nullptr, 0, 0));

    // Nothing bound: no call through a null function, and a failure result.
    g_bindNothing = true;
    // A bind that resolves nothing fails with 9, and afterwards each entry point fails with 9 and
    // sends nothing.
    EXPECT_EQ(9u, TNC_IMC_ProvideBindFunction(0, &testBind));
    g_sent.clear();
    EXPECT_EQ(9u, TNC_IMC_BeginHandshake(0, 0));
    EXPECT_EQ(9u, receive("REMEDIATE:DELETE=/nonexistent-hc-file"));
    EXPECT_EQ(9u, receive(param("policy=A;object_number=1;provider=policydata")));
    EXPECT_TRUE(g_sent.empty());
}

struct FormCase {
    const char* name;
    std::string message;
    _eTNCCPayloadParseResult result;
    std::vector<std::string> policies;
};

TEST_F(Collector, PolicyForms) {
    const std::string pd = "object_number=1;provider=policydata";
    // Rules the cases show: only names starting with "parameter" are read; the policy,
    // object_number and provider keys are all needed before a policy is set up; a broken element
    // fails the message but keeps the policies before it; any "REMEDIATE:" in the text makes it a
    // remediation, which fails here and sets up nothing.
    const std::vector<FormCase> cases = {
        {"quoted", "<x><param name=\"parameter1\" value=\"policy=A;" + pd + "\"></x>", ePolicyParseSuccessful, {"A"}},
        {"capitals, no quotes: value ends at >", "<PARAM NAME=PARAMETERx VALUE=policy=B;" + pd + ">", ePolicyParseSuccessful, {"B"}},
        {"quoted value keeps > and ;", "<param name=\"parameter\" value=\"policy=C>;x;" + pd + "\">", ePolicyParseSuccessful, {"C>"}},
        {"leading blanks of a key dropped", param("  policy=D; object_number=1;   provider=policydata"), ePolicyParseSuccessful, {"D"}},
        {"blank before = keeps the key unknown", param("policy =E;" + pd), ePolicyParseSuccessful, {}},
        {"a missing key sets up nothing", param("policy=F;provider=file"), ePolicyParseSuccessful, {}},
        {"repeated key: the first counts", param("policy=G;policy=H;" + pd), ePolicyParseSuccessful, {"G"}},
        {"value holding =", param("policy=I=J;" + pd), ePolicyParseSuccessful, {"I=J"}},
        {"other names skipped", "<param name=\"other\" value=\"policy=K;" + pd + "\">", eTNCCPayloadParseFailed, {}},
        {"no element", "policy request answered with prose", eTNCCPayloadParseFailed, {}},
        {"no blank after the name", "<param name=\"parameter1\"", eTNCCPayloadParseFailed, {}},
        {"blank not followed by value=", param("policy=L;" + pd) + "<param name=\"parameter2\" data=\"x\">",
         eTNCCPayloadParseFailed, {"L"}},
        {"unterminated quoted value", param("policy=M;" + pd) + "<param name=\"parameter2\" value=\"policy=N;" + pd,
         eTNCCPayloadParseFailed, {"M"}},
        {"unterminated bare value", "<param name=parameter2 value=policy=O;" + pd, eTNCCPayloadParseFailed, {}},
        {"remediation anywhere wins", param("policy=P;" + pd) + "REMEDIATE:", eTNCCPayloadParseFailed, {}},
        {"empty value", param(""), ePolicyParseSuccessful, {}},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        imc().clearPolicyHash();
        // parseMessage is called directly, so only the table changes and nothing is sent.
        EXPECT_EQ(c.result, imc().parseMessage(c.message));
        EXPECT_EQ(c.policies, names());
    }
}

TEST_F(Collector, EvaluationOrderVerdictsAndTable) {
    TempDir d;
    ASSERT_TRUE(writeFile(d / "present", "x"));
    // A rule on object 3 for one file in d; flag 1 requires the file and flag 0 denies it, as the
    // error texts below show.
    auto fileParam = [&](const std::string& pol, const std::string& file, int flag) {
        return param("policy=" + pol + ";object_number=3;provider=file;file3=" + d.path + "/" + file +
                     ";flag3=" + std::to_string(flag));
    };
    // An empty table passes with a text of one line feed.
    EXPECT_EQ(0u, receive(param("provider=file")));
    // Each evaluation sends two messages: the verdict, then the result text.
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("HC_PASSED", g_sent[0].text);
    EXPECT_EQ("\n", g_sent[1].text);
    EXPECT_EQ(5u, g_sent[1].conn);

    g_sent.clear();
    // One policy passes and one fails, which gives a partial pass; both replies go to connection
    // 9.
    EXPECT_EQ(0u, receive(fileParam("b", "present", 1) + fileParam("B", "absent", 1), 9));
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("HC_PARTIALLY_PASSED", g_sent[0].text);
    // The result lists "B" before "b", so the lines follow byte order of the names and not the
    // order they were sent.
    EXPECT_EQ("\npolicy:B\nstatus:NOTOK\nerror:Required file not found\npolicy:b\nstatus:OK\n", g_sent[1].text);
    EXPECT_EQ(9u, g_sent[1].conn);

    // A later message replaces B's rule and adds policies; the table keeps b.
    g_sent.clear();
    // B comes back with flag 0, so its present file is now denied; c has no rule for the
    // policydata provider, and d names file2 but no flag2.
    EXPECT_EQ(0u, receive(fileParam("B", "present", 0) + param("policy=c;object_number=1;provider=policydata") +
                          param("policy=d;object_number=2;provider=file;file2=" + d.path + "/present")));
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("HC_PARTIALLY_PASSED", g_sent[0].text);
    EXPECT_EQ("\npolicy:B\nstatus:NOTOK\nerror:Denied file exists\npolicy:b\nstatus:OK"
              "\npolicy:c\nstatus:NOTOK\nerror:No rule for policy"
              "\npolicy:d\nstatus:NOTOK\nerror:Rule properties incomplete\n",
              g_sent[1].text);

    // After clearing, a table whose only policy fails gives HC_FAILED.
    imc().clearPolicyHash();
    g_sent.clear();
    EXPECT_EQ(0u, receive(fileParam("z", "absent", 1)));
    EXPECT_EQ("HC_FAILED", g_sent.at(0).text);
}

// A gateway's policy names and parameter values are bounded: one over its
// bound ends the scan and the exchange, the parameters before it stay, and
// nothing is evaluated or sent.
TEST_F(Collector, NameAndValueBounds) {
    // Keys that make a complete port rule for object 1, so a name or value within bounds passes.
    const std::string rest = ";object_number=1;provider=port;port1=1;flag1=0";
    const std::string atName(HCLinuxImc::kMaxPolicyName, 'n'), overName(HCLinuxImc::kMaxPolicyName + 1, 'n');
    // Values of exactly the bound and one more, padded with an unknown key.
    auto sized = [&](const std::string& name, size_t n) {
        std::string v = "policy=" + name + rest + ";pad=";
        return v + std::string(n - v.size(), 'v');
    };
    struct Case {
        const char* name;
        std::string message;
        bool refused;
        std::vector<std::string> policies;
    } cases[] = {
        {"name at the bound", param("policy=" + atName + rest), false, {atName}},
        {"name over the bound", param("policy=A" + rest) + param("policy=" + overName + rest), true, {"A"}},
        {"value at the bound", param(sized("V", HCLinuxImc::kMaxParameterValue)), false, {"V"}},
        {"value over the bound", param("policy=A" + rest) + param(sized("V", HCLinuxImc::kMaxParameterValue + 1)),
         true, {"A"}},
        {"bare value over the bound", "<param name=parameter1 value=" + sized("V", HCLinuxImc::kMaxParameterValue + 1) + ">",
         true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imc().clearPolicyHash();
        g_sent.clear();
        lab::LogCapture log;
        // Opens exchange limits around the one receive, so abandoned() shows whether a bound ended
        // the exchange; end() closes them before the checks, so each case starts fresh.
        HCExchangeLimits::begin(300, uint64_t(1) << 30);
        TNC_Result r = receive(c.message);
        bool abandoned = HCExchangeLimits::abandoned();
        HCExchangeLimits::end();
        EXPECT_EQ(c.policies, names());
        EXPECT_EQ(c.refused, abandoned);
        // A refused exchange returns 9, sends nothing and logs the refusal.
        if (c.refused) {
            EXPECT_EQ(9u, r);
            EXPECT_TRUE(g_sent.empty());
            EXPECT_TRUE(log.has("bytes refused, at most")) << (log.lines.empty() ? "" : log.lines.back());
        } else {
            EXPECT_EQ(0u, r);
            ASSERT_EQ(2u, g_sent.size());
            EXPECT_EQ("HC_PASSED", g_sent[0].text);
        }
    }
}

// Counts the log lines that contain text anywhere.
size_t countLines(const lab::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : log.lines) n += l.find(text) != std::string::npos;
    return n;
}

// n entries "a", comma separated.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ",a" : "a";
    return s;
}

// An empty entry of a checksum list matches nothing: it is dropped and
// counted in one log line per message. A list of nothing else still
// requires a checksum; one with a listed checksum still matches.
TEST_F(Collector, EmptyChecksumEntriesCostNothing) {
    TempDir d;
    ASSERT_TRUE(writeFile(d / "f", "x"));
    const std::string md5 = pyDigest("md5", d / "f");
    ASSERT_EQ(32u, md5.size());
    // A rule requiring file f (flag1=1) with the MD5 list cksum1 and, when sha is given, an
    // SHA-256 list.
    auto rule = [&](const std::string& name, const std::string& cksum, const std::string* sha) {
        return param("policy=" + name + ";object_number=1;provider=file;file1=" + d.path + "/f;flag1=1;cksum1=" +
                     cksum + (sha ? ";sha256cksum=" + *sha : ""));
    };
    // Case D's SHA-256 list: a single comma.
    const std::string comma = ",";
    struct Case {
        const char* name;
        std::string cksum;
        const std::string* sha;
        const char* status;
        size_t entries, dropped;
    } cases[] = {
        {"A only empty entries", ",,,", nullptr, "NOTOK\nerror:checksum does not match", 0, 2},
        {"B empty entries around a match", ",," + md5 + ",,", nullptr, "OK", 1, 3},
        {"C empty list", "", nullptr, "OK", 0, 0},
        {"D SHA-256 list of one empty entry", md5, &comma, "NOTOK\nerror:checksum does not match", 1, 0},
        {"E capitals after an empty entry", "," + upper(md5), nullptr, "OK", 1, 1},
        {"F blank entries are entries", " , ", nullptr, "NOTOK\nerror:checksum does not match", 2, 0},
    };
    // All six rules go in one message, so the dropped entries of every policy add up in the single
    // log line checked below.
    std::string message, want;
    size_t entries = 0, dropped = 0;
    for (const Case& c : cases) {
        message += rule(c.name, c.cksum, c.sha);
        want += std::string("\npolicy:") + c.name + "\nstatus:" + c.status;
        entries += c.entries;
        dropped += c.dropped;
    }
    lab::LogCapture log;
    ASSERT_EQ(0u, receive(message));
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ(want + "\n", g_sent[1].text);
    // The table holds only the non-empty entries summed over the cases.
    EXPECT_EQ(entries, imc().heldEntries());
    EXPECT_EQ(1u, countLines(log, "empty checksum entries")) << dropped;
    EXPECT_TRUE(log.has("Ignored " + std::to_string(dropped) + " empty checksum entries of the policy message"));

    // A full table of lists of commas just under the value bound holds no entry.
    imc().clearPolicyHash();
    lab::LogCapture log2;
    std::string full;
    // With the keys before it, this list stays just under kMaxParameterValue.
    const std::string commas(16300, ',');
    for (int i = 0; i < HCLinuxImc::kMaxPolicies; ++i)
        full += param("policy=E" + std::to_string(i) + ";object_number=1;provider=file;file1=/n;flag1=1;cksum1=" +
                      commas);
    HCExchangeLimits::begin(300, uint64_t(1) << 30);
    EXPECT_EQ(ePolicyParseSuccessful, imc().parseMessage(full));
    EXPECT_FALSE(HCExchangeLimits::abandoned());
    HCExchangeLimits::end();
    EXPECT_EQ(size_t(HCLinuxImc::kMaxPolicies), names().size());
    // Every entry was empty, so the full table holds none and no entry bound is reached.
    EXPECT_EQ(0u, imc().heldEntries());
    EXPECT_EQ(1u, countLines(log2, "empty checksum entries"));
    // Each list of 16300 commas is counted as 16299 dropped entries, so the line reports
    // kMaxPolicies * 16299.
    EXPECT_TRUE(log2.has("Ignored " + std::to_string(size_t(HCLinuxImc::kMaxPolicies) * 16299) + " empty"));
}

// What the table's policies hold together is bounded in checksum entries
// and in bytes, counted before a rule is built; a policy given again
// counts once. Past a bound the scan and the exchange end; the policies
// before stay.
TEST_F(Collector, TableBoundsInEntriesAndBytes) {
    // A file rule whose two checksum lists hold md5s and shas entries "a"; the SHA-256 key is left
    // out when shas is 0.
    auto file = [](const std::string& name, size_t md5s, size_t shas) {
        return param("policy=" + name + ";object_number=1;provider=file;file1=/n;flag1=1;cksum1=" + letters(md5s) +
                     (shas ? ";sha256cksum=" + letters(shas) : ""));
    };
    // A port policy's bytes are its values: name, 1, port, the list, 0.
    auto port = [](const std::string& name, size_t listBytes) {
        return param("policy=" + name + ";object_number=1;provider=port;port1=" + std::string(listBytes, '1') +
                     ";flag1=0");
    };
    // A port policy named "B" and three digits counts 4 + 1 + 4 + 16000 + 1 = 16010 bytes.
    const size_t perPort = 16000, perPolicy = 4 + 1 + 4 + perPort + 1;
    // fit is the number of whole port policies under kMaxTableBytes, and rest the bytes left over.
    const size_t fit = HCLinuxImc::kMaxTableBytes / perPolicy, rest = HCLinuxImc::kMaxTableBytes - fit * perPolicy;
    std::string ports;
    // 1000 + i without its first digit gives names B000, B001 and so on, all four bytes long.
    for (size_t i = 0; i < fit; ++i) ports += port("B" + std::to_string(1000 + i).substr(1), perPort);
    ASSERT_GT(rest, 10u);
    // With a list of rest - 10 bytes the last policy counts 4 + 1 + 4 + (rest - 10) + 1 = rest
    // bytes, so the table reaches the bound exactly; rest - 9 goes one byte over.
    const std::string last = "B" + std::to_string(1000 + fit).substr(1);
    std::string replaced;
    // The same policy R given kMaxRulesPerMessage times, each with 8000 entries.
    for (int i = 0; i < HCLinuxImc::kMaxRulesPerMessage; ++i) replaced += file("R", 8000, 0);

    // The entry bound in these cases is 16384: four policies of 4096 fit, A and B of 8097 each
    // hold 16194 and C would pass it, and 16000 + 385 in a later message is one over.
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        size_t policies;
        bool refused;
        size_t entries;
    } cases[] = {
        {"entries at the bound", {file("A", 4096, 0) + file("B", 2048, 2048) + file("C", 4096, 0) + file("D", 0, 4096)},
         4, false, 16384},
        {"entries over the bound", {file("A", 4097, 4000) + file("B", 4097, 4000) + file("C", 4097, 4000)}, 2, true,
         16194},
        {"over the bound in a later message", {file("A", 8000, 0) + file("B", 8000, 0), file("C", 385, 0)}, 2, true,
         16000},
        {"a policy given again counts once", {replaced, file("R", 8000, 0) + file("S", 8000, 0)}, 2, false, 16000},
        {"bytes at the bound", {ports + port(last, rest - 10)}, fit + 1, false, 0},
        {"bytes over the bound", {ports + port(last, rest - 9)}, fit, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imc().clearPolicyHash();
        lab::LogCapture log;
        HCExchangeLimits::begin(300, uint64_t(1) << 30);
        for (const std::string& m : c.messages)
            if (imc().parseMessage(m) != ePolicyParseSuccessful) break;
        bool abandoned = HCExchangeLimits::abandoned();
        HCExchangeLimits::end();
        EXPECT_EQ(c.refused, abandoned);
        EXPECT_EQ(c.policies, names().size());
        EXPECT_EQ(c.entries, imc().heldEntries());
        // Even a refused table never holds more than kMaxTableBytes.
        EXPECT_LE(imc().heldBytes(), HCLinuxImc::kMaxTableBytes);
        EXPECT_EQ(c.refused, log.has("Policy table over its bounds")) << (log.lines.empty() ? "" : log.lines.back());
    }
    imc().clearPolicyHash();
    // Clearing the table brings both counts back to 0.
    EXPECT_EQ(0u, imc().heldBytes());
    EXPECT_EQ(0u, imc().heldEntries());
}

// The result text is in the log once, with the verdict.
TEST_F(Collector, ResultLoggedOnce) {
    lab::LogCapture log;
    ASSERT_EQ(0u, receive(param("policy=Once;object_number=1;provider=policydata")));
    size_t shown = 0;
    for (const std::string& l : log.lines)
        shown += l.find("\npolicy:Once\nstatus:NOTOK\nerror:No rule for policy\n") != std::string::npos;
    EXPECT_EQ(1u, shown);
    // The logged text is followed by the status, 3 for a policy that failed.
    EXPECT_TRUE(log.has("\nerror:No rule for policy\n, hcStatus: 3"));
}

TEST_F(Collector, TableKeptAcrossHandshakes) {
    // As from a pre-auth check to the post-auth one: binding again keeps the table.
    ASSERT_EQ(0u, receive(param("policy=Pre;object_number=1;provider=policydata")));
    TNC_Version v = 0;
    // Initializing and binding again, as a second check would, keeps the table from the first.
    ASSERT_EQ(0u, TNC_IMC_Initialize(0, 1, 1, &v));
    ASSERT_EQ(0u, TNC_IMC_ProvideBindFunction(0, &testBind));
    g_sent.clear();
    ASSERT_EQ(0u, receive(param("policy=Post;object_number=1;provider=policydata")));
    ASSERT_EQ(2u, g_sent.size());
    // The second result lists both policies: Post from this message and Pre kept from the first.
    EXPECT_EQ("\npolicy:Post\nstatus:NOTOK\nerror:No rule for policy\npolicy:Pre\nstatus:NOTOK\nerror:No rule for policy\n",
              g_sent[1].text);
}

TEST_F(Collector, RefusesTextWithNul) {
    std::string m = param("policy=A;object_number=1;provider=policydata");
    // A NUL byte at offset 10, inside the attribute name of the element.
    m.insert(10, 1, '\0');
    // The message is refused whole: 9, nothing sent and no policy set up.
    EXPECT_EQ(9u, receive(m));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(names().empty());
}

TEST_F(Collector, RemediationDeletesAndRetries) {
    TempDir d;
    ASSERT_TRUE(writeFile(d / "one", "1"));
    ASSERT_TRUE(writeFile(d / "two", "2"));
    ASSERT_TRUE(writeFile(d / "target", "t"));
    ASSERT_EQ(0, symlink((d / "target").c_str(), (d / "link").c_str()));
    ASSERT_EQ(0, symlink((d / "nowhere").c_str(), (d / "dangling").c_str()));
    // A policy in the table so that the clearing after a successful remediation can be seen.
    ASSERT_EQ(0u, receive(param("policy=A;object_number=1;provider=policydata")));
    g_sent.clear();

    // Absent, several, a link (the link goes, its target stays), a dangling link (kept), a wildcard.
    std::string m = "REMEDIATE:DELETE=" + d.path + "/absent^" + d.path + "/one^" + d.path + "/two|KILL=|DELETE=" +
                    d.path + "/link^" + d.path + "/dangling^" + d.path + "/*";
    // A successful remediation requests a retry on its own connection, clears the table and sends
    // nothing.
    EXPECT_EQ(0u, receive(m, 12));
    EXPECT_EQ(std::vector<TNC_ConnectionID>{12}, g_retries);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(g_sent.empty());
    struct stat st;
    EXPECT_NE(0, lstat((d / "one").c_str(), &st));
    EXPECT_NE(0, lstat((d / "two").c_str(), &st));
    EXPECT_NE(0, lstat((d / "link").c_str(), &st));
    // stat follows the link: its target is still there after the link itself is gone.
    EXPECT_EQ(0, stat((d / "target").c_str(), &st));
    EXPECT_EQ(0, lstat((d / "dangling").c_str(), &st));

    // A failed action fails the remediation in the log, but the retry still runs.
    ASSERT_EQ(0, mkdir((d / "full").c_str(), 0700));
    ASSERT_TRUE(writeFile(d / "full/x", "x"));
    ASSERT_TRUE(writeFile(d / "three", "3"));
    g_retries.clear();
    // The other item, three, is still deleted and the retry still requested.
    EXPECT_EQ(0u, receive("REMEDIATE:DELETE=" + d.path + "/full^" + d.path + "/three"));
    EXPECT_EQ(1u, g_retries.size());
    EXPECT_NE(0, lstat((d / "three").c_str(), &st));
    EXPECT_EQ(0, lstat((d / "full").c_str(), &st));

    // No action at all is a failed remediation: no retry, the table stays.
    ASSERT_EQ(0u, receive(param("policy=A;object_number=1;provider=policydata")));
    g_retries.clear();
    for (const char* bad : {"REMEDIATE:", "REMEDIATE:DELETE=|KILL=", "REMEDIATE:OTHER=x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(9u, receive(bad));
    }
    EXPECT_TRUE(g_retries.empty());
    EXPECT_EQ(std::vector<std::string>{"A"}, names());
    // Every action failed (a path with a bad variable, a folder): no
    // success, no retry, the table stays.
    lab::LogCapture log;
    // One item names an unset variable and the other the full folder, so every action fails.
    EXPECT_EQ(9u, receive("REMEDIATE:DELETE=/<%HC_UNSET_VARIABLE%>/x^" + d.path + "/full"));
    EXPECT_TRUE(g_retries.empty());
    EXPECT_EQ(std::vector<std::string>{"A"}, names());
    EXPECT_TRUE(log.has("Remediation failed"));
    EXPECT_FALSE(log.has("Remediation successful"));
}

TEST_F(Collector, NoRemediationPastTheRetryCap) {
    TempDir d;
    // n = kMaxHandshakeRetries + 2 files: n - 1 for the first exchange and one for the next.
    const unsigned n = kMaxHandshakeRetries + 2;
    for (unsigned i = 0; i < n; ++i) ASSERT_TRUE(writeFile(d / std::to_string(i), "x"));
    auto remediate = [&](unsigned i) { return receive("REMEDIATE:DELETE=" + d.path + "/" + std::to_string(i)); };
    // Remediations of one exchange: the retries a remediation asks for
    // restart it, and past the cap nothing more is done.
    ASSERT_EQ(0u, TNC_IMC_BeginHandshake(0, 0));
    // The first kMaxHandshakeRetries remediations succeed and delete their file; the next returns
    // 9 and leaves its file in place.
    for (unsigned i = 0; i < n - 1; ++i) EXPECT_EQ(i < kMaxHandshakeRetries ? 0u : 9u, remediate(i)) << i;
    EXPECT_EQ(size_t(kMaxHandshakeRetries), g_retries.size());
    struct stat st;
    for (unsigned i = 0; i < n - 1; ++i)
        EXPECT_EQ(i < kMaxHandshakeRetries, lstat((d / std::to_string(i)).c_str(), &st) != 0) << i;
    // A new exchange may remediate again.
    ASSERT_EQ(0u, TNC_IMC_BeginHandshake(0, 0));
    EXPECT_EQ(0u, remediate(n - 1));
    EXPECT_NE(0, lstat((d / std::to_string(n - 1)).c_str(), &st));
}

// A remediation's items are counted before any is carried out: past the
// bound nothing is done, no handshake is retried and the exchange ends. An
// empty item or action names nothing: it costs nothing, and the items are
// logged once.
TEST_F(Collector, RemediationItemsBounded) {
    const size_t bound = HCLinuxImc::kMaxRemediationItems;
    // n items "^" + d.path + "/absent" + number, naming files that do not exist.
    auto absent = [](const TempDir& d, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "^" + d.path + "/absent" + std::to_string(i);
        return s;
    };
    struct Case {
        const char* name;
        // done: the target is deleted, the remediation succeeds and the table is cleared. line: a
        // log text expected in exactly one line.
        std::function<std::string(const TempDir&)> message;
        bool done;
        const char* line;
    } cases[] = {
        {"a million empty items",
         [](const TempDir& d) { return "REMEDIATE:DELETE=" + d.path + "/target" + std::string(1040000, '^'); }, true,
         "Ignored 1039999 empty remediation items"},
        {"a million empty actions",
         [](const TempDir& d) { return "REMEDIATE:" + std::string(1000000, '|') + "DELETE=" + d.path + "/target"; },
         true, nullptr},
        {"items at the bound",
         [&](const TempDir& d) { return "REMEDIATE:DELETE=" + d.path + "/target" + absent(d, bound - 1); }, true,
         nullptr},
        {"one item over the bound",
         [&](const TempDir& d) { return "REMEDIATE:DELETE=" + d.path + "/target" + absent(d, bound); }, false,
         "Remediation of more than 1024 items refused, exchange abandoned"},
        {"over the bound across actions",
         [&](const TempDir& d) {
             // DELETE holds 1 + (bound - 10) items and KILL 11 non-empty ones, so there are bound
             // + 2 items; the 20 empty items between them cost nothing.
             return "REMEDIATE:DELETE=" + d.path + "/target" + absent(d, bound - 10) + "|KILL=hcnone^" +
                    std::string(20, '^') + "hcnone,0123^hcnone^hcnone^hcnone^hcnone^hcnone^hcnone^hcnone^hcnone^hcnone";
         },
         false, "Remediation of more than 1024 items refused"},
        {"an item over its bound",
         [](const TempDir& d) {
             // One path of 16384 "x" bytes, over the bound of a single item.
             return "REMEDIATE:DELETE=" + d.path + "/target^" + d.path + "/" + std::string(16384, 'x');
         },
         false, "Remediation item of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        ASSERT_TRUE(writeFile(d / "target", "t"));
        // Each case starts with policy A in the table and a new handshake, so the retry count
        // starts at 0.
        ASSERT_EQ(0u, receive(param("policy=A;object_number=1;provider=policydata")));
        ASSERT_EQ(0u, TNC_IMC_BeginHandshake(0, 0));
        g_sent.clear();
        g_retries.clear();
        // The message is built before the log capture, so only the remediation's lines are
        // counted.
        const std::string m = c.message(d);
        lab::LogCapture log;
        HCExchangeLimits::begin(300, uint64_t(1) << 30);
        TNC_Result r = receive(m);
        bool abandoned = HCExchangeLimits::abandoned();
        HCExchangeLimits::end();
        struct stat st;
        EXPECT_EQ(c.done, lstat((d / "target").c_str(), &st) != 0);
        EXPECT_EQ(c.done ? 0u : 9u, r);
        EXPECT_EQ(c.done ? 1u : 0u, g_retries.size());
        EXPECT_EQ(!c.done, abandoned);
        // A successful remediation clears the table; a refused one leaves A in place.
        EXPECT_EQ(c.done ? 0u : 1u, names().size());
        EXPECT_TRUE(g_sent.empty());
        if (c.line) {
            EXPECT_EQ(1u, countLines(log, c.line));
        }
        EXPECT_EQ(c.done, log.has("Remediation successful"));
        // An item that names nothing is not tried, so no deletion of it is logged.
        EXPECT_EQ(0u, countLines(log, "Error deleting the file"));
        // Fewer than 4 lines per allowed item, even for the cases with a million empty items or
        // actions.
        EXPECT_LT(log.lines.size(), bound * 4);
    }
}

TEST_F(Collector, GatewayTextIsLoggedEscaped) {
    lab::LogCapture log;
    // Policy names from the gateway: a line feed, an escape character, a byte
    // that is not UTF-8, and a name in UTF-8.
    ASSERT_EQ(0u, receive(param("policy=A\nFORGED line;object_number=1;provider=file;file1=/nonexistent/x;flag1=1") +
                          param("policy=B\x1b[2J\xff;object_number=1;provider=policydata") +
                          param("policy=Z\xc3\xbcrich;object_number=1;provider=policydata")));
    ASSERT_FALSE(log.lines.empty());
    // Every log line is checked, not only the ones that name a policy.
    for (const std::string& l : log.lines) {
        SCOPED_TRACE(l);
        EXPECT_EQ(std::string::npos, l.find("\nFORGED"));
        EXPECT_EQ(std::string::npos, l.find('\x1b'));
        EXPECT_EQ(std::string::npos, l.find('\xff'));
        // The only line feeds are the collector's own, before its result's lines.
        for (size_t nl = l.find('\n'); nl != std::string::npos && nl + 1 < l.size(); nl = l.find('\n', nl + 1))
            EXPECT_TRUE(l.compare(nl + 1, 7, "policy:") == 0 || l.compare(nl + 1, 7, "status:") == 0 ||
                        l.compare(nl + 1, 6, "error:") == 0 || l.compare(nl + 1, 10, ", hcStatus") == 0)
                << nl;
    }
    // In the log a line feed from the gateway is written as \x0a, so it cannot start a line of its
    // own.
    EXPECT_TRUE(log.has("Adding File Rule for policy: A\\x0aFORGED line"));
    EXPECT_TRUE(log.has("Evaluating the HC policy, polName: A\\x0aFORGED line"));
    EXPECT_TRUE(log.has("Evaluating the HC policy, polName: B\\x1b[2J\\xff"));
    // Valid UTF-8 is logged as it is.
    EXPECT_TRUE(log.has("Evaluating the HC policy, polName: Z\xc3\xbcrich"));
    // An administrator finds each status at the start of its line.
    EXPECT_TRUE(log.has("HC policy evaluation response String: \npolicy:A\\x0aFORGED line\nstatus:NOTOK\n"
                        "error:Required file not found\npolicy:B\\x1b[2J\\xff\nstatus:NOTOK\nerror:No rule for policy\n"
                        "policy:Z\xc3\xbcrich\nstatus:NOTOK\nerror:No rule for policy\n, hcStatus: 3"));
    // The gateway gets the names as they were sent.
    ASSERT_EQ(2u, g_sent.size());
    // Escaping is only for the log: the result sent to the gateway keeps the real line feed.
    EXPECT_NE(std::string::npos, g_sent[1].text.find("\npolicy:A\nFORGED line\nstatus:NOTOK"));
    EXPECT_NE(std::string::npos, g_sent[1].text.find("\npolicy:Z\xc3\xbcrich\nstatus:NOTOK"));
}

// A backslash is escaped as \x5c, so an escape in the output cannot be mistaken for gateway text;
// controls, DEL, C1 characters and every byte of an invalid sequence (overlong, surrogate, cut
// short, past U+10FFFF) become \xNN, while valid UTF-8 stays as it is.
TEST(Helpers, EscapedKeepsUtf8) {
    struct C {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"back\\slash", "back\\x5cslash"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"tab\there\r\n\x7f", "tab\\x09here\\x0d\\x0a\\x7f"},
        {"c1 \xc2\x85 nel", "c1 \\xc2\\x85 nel"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    // The data pointer and size are passed, so the NUL case is escaped whole.
    for (const C& c : cases) EXPECT_EQ(c.out, hc::escaped(c.in.data(), c.in.size())) << c.in;
}

// split returns nothing for "" and drops one trailing empty piece; splitKeepLast keeps it. Leading
// and inner empty pieces are kept by both.
TEST(Helpers, Split) {
    struct C {
        std::string s;
        std::vector<std::string> plain, keepLast;
    } cases[] = {
        {"", {}, {""}},
        {"a,b", {"a", "b"}, {"a", "b"}},
        {"a,,b", {"a", "", "b"}, {"a", "", "b"}},
        {",a", {"", "a"}, {"", "a"}},
        {"a,", {"a"}, {"a", ""}},
    };
    for (const C& c : cases) {
        std::vector<std::string> a, b;
        split(c.s, ',', a);
        splitKeepLast(c.s, ',', b);
        EXPECT_EQ(c.plain, a) << c.s;
        EXPECT_EQ(c.keepLast, b) << c.s;
    }
}

}  // namespace
