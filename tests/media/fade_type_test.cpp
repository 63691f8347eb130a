/*
 * Checks the mapping between FadeType values and their exact, case-sensitive names, and the None
 * fallback used while the shared converter is gone.
 */
#include "media/formats/fade_type.h"

#include <gtest/gtest.h>

using media::FadeType;

TEST(FadeType, NamesBothWaysAndFallsBackWhileTheLibraryIsDown)
{
    const struct
    {
        FadeType type;
        const wchar_t* name;
    } names[] = {{FadeType::None, L"None"}, {FadeType::Linear, L"Linear"}, {FadeType::DBLinear, L"DBLinear"}};
    for (const auto& n : names) {
        EXPECT_EQ(media::FadeTypeToName(n.type), n.name);
        EXPECT_EQ(media::FadeTypeNameToEnum(n.name), n.type);
    }
    EXPECT_EQ(media::FadeTypeToName(FadeType(7)), L"");
    EXPECT_EQ(media::FadeTypeNameToEnum(L"linear"), FadeType::None);
    EXPECT_EQ(media::FadeTypeNameToEnum(L"Linear "), FadeType::None);

    // Without the converter even an unknown value is named "None", where it gave an empty text
    // before.
    media::impl::term_module_gain_type();
    EXPECT_EQ(media::FadeTypeEnumConvertor, nullptr);
    EXPECT_EQ(media::FadeTypeToName(FadeType::DBLinear), L"None");
    EXPECT_EQ(media::FadeTypeToName(FadeType(7)), L"None");
    EXPECT_EQ(media::FadeTypeNameToEnum(L"DBLinear"), FadeType::None);
    // The converter is global, so it must be restored for tests that run later in this process.
    media::impl::init_module_gain_type();
    EXPECT_EQ(media::FadeTypeNameToEnum(L"DBLinear"), FadeType::DBLinear);
}
