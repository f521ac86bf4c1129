// Host-check message records: AVP codes and flags, collector messages and
// remediation records shared by the builder and the parser.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kyvel_linux/Tnc/TncTypes.h"

enum : uint32_t {
    AVP_FLAG_V = 0x80000000u,
    AVP_FLAG_M = 0x40000000u,
    AVP_FLAG_P = 0x20000000u,
    MASK_AVP_FLAGS = 0xFF000000u,
    MASK_AVP_LENGTH = 0x00FFFFFFu
};
enum : uint32_t { VID_MICROSOFT = 311, VID_VESK_SOFTWARE = 1411 };

enum : uint32_t {
    kAvpHandshakeResult = 18,
    kAvpPlainMessage = 19,
    kAvpCompressedMessage = 22,
    kAvpImcMessages = 3300,
    kAvpLanguage = 3301,
    kAvpReason = 3302,
    kAvpImcMessage = 3303,
    kAvpRemediation = 3312,
    kAvpPolicy = 3313,
    kAvpInstructions = 3314,
    kAvpVersion = 3315
};

// A gateway may not make us inflate (or read plain) more than this.
constexpr uint32_t kTncMaxInflated = 1u << 20;
// The longest collector message whose 3303 AVP and 3300 group still fit
// their 24-bit lengths.
constexpr uint32_t kTncMaxImcMessage = MASK_AVP_LENGTH - 12 - 16 - 3;

typedef std::vector<unsigned char> TncMessageBuffer;

template <typename T>
struct TncMessageType {
    T m_data;
    TNC_MessageType m_type = 0;
    uint32_t m_weight = 0;
};
typedef std::vector<TncMessageType<TncMessageBuffer>> TncMessageContainer;
typedef TncMessageContainer TncMessageContainerType;
typedef std::vector<std::string> TncStringContainer;

struct TncPolicyRemediation {
    std::string m_policy;
    std::string m_instructions;
    TncStringContainer m_reasons;
    TncMessageContainer m_actions;
};
typedef std::vector<TncPolicyRemediation> TncPolicyRemediationContainer;
