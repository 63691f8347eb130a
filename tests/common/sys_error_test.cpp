/*
 * Pins down the text made for system error codes, the predicates that sort such codes, the
 * saturating scale helpers and a microsecond sleep. The expected numbers and messages are those of
 * Linux with its C library.
 */
#include "common/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

TEST(SysError, TextStartsWithTheCode)
{
    const std::wstring text = os::SystemErrCodeTextW(2);
    EXPECT_EQ(text, L"2: No such file or directory");
    EXPECT_EQ(os::SystemErrCodeText(2), "2: No such file or directory");
    EXPECT_EQ(os::SystemErrCodeText(-5).rfind("-5: ", 0), 0u);
    EXPECT_EQ(os::SystemErrCodeText(2147483648), "2147483648: Unknown error 2147483648");
}

TEST(SysError, SmallBuffersCutTheText)
{
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // Size 12 leaves room for 11 characters and the terminator, and the message comes without its
    // code. One more byte brings back the "2: " prefix, which then takes three of the 12
    // characters.
    os::SystemErrCodeText(2, buffer, 12);
    EXPECT_STREQ(buffer, "No such fil");
    os::SystemErrCodeText(2, buffer, 13);
    EXPECT_STREQ(buffer, "2: No such f");

    wchar_t wide[8];
    wide[0] = L'x';
    // With room for one character the terminator alone is written, replacing the L'x' set before.
    os::SystemErrCodeText(2, wide, 1);
    EXPECT_EQ(wide[0], L'\0');
    os::SystemErrCodeText(2, wide, 8);
    EXPECT_STREQ(wide, L"2: No s");
}

TEST(SysError, ClassifiesCodes)
{
    errno = EACCES;
    EXPECT_EQ(os::GetLastSysErrCode(), 13);
    EXPECT_TRUE(os::isAccessDenied(13));
    EXPECT_FALSE(os::isPathOrFileNotFound(2));
    EXPECT_TRUE(os::isPathOrFileNotFound(20));
    EXPECT_TRUE(os::isSuccess(0));
    EXPECT_TRUE(os::isNoMoreFiles(0));
    EXPECT_FALSE(os::isRecoverableScanDir(5));
    EXPECT_EQ(os::getInvalidSysErrCode(), int64_t{2147483648});
    EXPECT_TRUE(os::isInvalid(2147483648));
    EXPECT_FALSE(os::isInvalid(-2147483648LL));
}

TEST(SysError, ScalingTruncatesTowardZeroAndSaturates)
{
    // 30 / 4 is 7.5 and gives 7; the negative case gives -7, where rounding down would give -8.
    EXPECT_EQ(MulDiv64(10, 3, 4), 7);
    EXPECT_EQ(MulDiv64(-10, 3, 4), -7);
    EXPECT_EQ(MulShr64(3, 5, 1), 7);
    EXPECT_EQ(MulShr64(3, 5, 0), 15);
    EXPECT_EQ(MulDiv64(INT64_MAX, 4, 1), INT64_MAX);
    EXPECT_EQ(MulDiv64(INT64_MIN, 4, 1), INT64_MIN);
    // A zero divisor does not trap: a positive product saturates to the maximum and a zero product
    // gives 0.
    EXPECT_EQ(MulDiv64(1, 1, 0), INT64_MAX);
    EXPECT_EQ(MulDiv64(0, 1, 0), 0);  // NaN
}

TEST(SysError, SleepMicrosecSleepsAtLeastTheTime)
{
    const auto start = std::chrono::steady_clock::now();
    SleepMicrosec(20000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
