/*
 * Checks the reading of this process's memory use, once live from the kernel and otherwise by
 * feeding status text to the parser. Both return either a reading or a failure that names the
 * field at fault, and the last test fixes the failure texts.
 */
#include "platform/ProcessMemory.h"

#include <gtest/gtest.h>

using namespace tovi;

TEST(ProcessMemoryTest, ReadsResidentSetAndItsPeakOfThisProcess) {
    const MemoryReadResult r = readProcessMemory();
    // The streamed text is evaluated only when the assertion fails, so taking the failure out of
    // the variant does not throw on success.
    ASSERT_TRUE(std::holds_alternative<MemoryReading>(r)) << std::get<MemoryReadFailure>(r).text().toStdString();
    const MemoryReading m = std::get<MemoryReading>(r);
    EXPECT_GT(m.footprint, 0u);
    EXPECT_GE(m.peak, m.footprint);
}

TEST(ProcessMemoryTest, ParsesKibibyteFields) {
    // VmPeak is a decoy: the peak has to come from VmHWM. 2048 kB becomes 2048 * 1024 = 2097152
    // bytes.
    const QByteArray status = "Name:\ttest\nVmPeak:\t  999999 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\nThreads:\t1\n";
    EXPECT_EQ(std::get<MemoryReading>(parseProcStatus(status)), (MemoryReading{1024 * 1024, 2048 * 1024}));
}

// A wrong unit, a non-number and a value too large for 64 bits count as missing. With both fields
// gone, VmRSS is the one named.
TEST(ProcessMemoryTest, MissingOrBrokenFieldsAreTruncatedReadings) {
    const struct {
        QByteArray status;
        QString field;
    } cases[] = {
        {"VmHWM:\t 2048 kB\n", "VmRSS"},
        {"VmRSS:\t 1024 kB\n", "VmHWM"},
        {"VmRSS:\t 1024 kB\nVmHWM:\t lots kB\n", "VmHWM"},
        {"VmRSS:\t 1024 MB\nVmHWM:\t 2048 kB\n", "VmRSS"},
        {"VmRSS:\t 99999999999999999999 kB\nVmHWM:\t 2048 kB\n", "VmRSS"},
        {"", "VmRSS"},
    };
    for (const auto &c : cases) {
        const MemoryReadResult r = parseProcStatus(c.status);
        ASSERT_TRUE(std::holds_alternative<MemoryReadFailure>(r)) << c.status.toStdString();
        EXPECT_EQ(std::get<MemoryReadFailure>(r), MemoryReadFailure::truncated(c.field));
    }
}

TEST(ProcessMemoryTest, FailureTextsNameWhatWasRead) {
    EXPECT_EQ(MemoryReadFailure::kernel(13).text(), "/proc/self/status read failed: errno=13");
    EXPECT_EQ(MemoryReadFailure::truncated("VmHWM").text(),
              "/proc/self/status has no readable VmHWM; lifetime peak missing");
    EXPECT_EQ(MemoryReadFailure::truncated("VmRSS").text(), "/proc/self/status has no readable VmRSS; footprint missing");
}
