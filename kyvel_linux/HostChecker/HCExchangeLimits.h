// The limits of one host-check exchange: its deadline, the bytes its
// checksums may read, the folder entries its file rules may examine, and
// whether it has been abandoned. They live in memory
// shared with the children that do the exchange's work with the user's
// rights, so that work done there counts and a limit met there ends the
// exchange. Outside an exchange nothing is limited.
#pragma once

#include <stdint.h>

class HCExchangeLimits {
public:
    // Bytes the checksums of one exchange may read: four files of the largest size digested.
    static const uint64_t kDigestBytes = uint64_t(4) << 30;
    // Folder entries the file rules' patterns of one exchange may examine (an
    // exact name lists nothing): a listing of a large system folder is a few
    // thousand, so this is hundreds of them, and about a second of listing
    // and matching.
    static const uint64_t kFolderEntries = uint64_t(1) << 20;

    // Starts an exchange that must end within seconds and may digest
    // digestBytes and examine folderEntries.
    static void begin(int seconds, uint64_t digestBytes, uint64_t folderEntries = kFolderEntries);
    static void end();
    static bool active();
    // The number of the exchange under way (a new one at each begin), 0 outside one.
    static uint64_t number();
    // Bytes the exchange's checksums have read so far.
    static uint64_t digestedBytes();

    // True while the exchange may go on. Past its deadline the first caller
    // logs which limit was met, and the exchange is abandoned.
    static bool ok();
    // Milliseconds until the deadline (0 when past it; a day outside an exchange).
    static long msLeft();
    // Counts bytes read for a checksum; false, and the exchange abandoned, once over the budget.
    static bool takeDigestBytes(uint64_t n);
    // Counts folder entries examined; false, and the exchange abandoned, once over the budget.
    static bool takeFolderEntries(uint64_t n);
    // Abandons the exchange (the caller logged why).
    static void abandon();
    static bool abandoned();
};
