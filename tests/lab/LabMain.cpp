// The main of every lab test program: without root the lab cannot be built,
// so the program says so and ends with the code ctest counts as skipped.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        printf("SKIPPED: the lab needs root\n");
        return KYVEL_LAB_SKIP_CODE;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
