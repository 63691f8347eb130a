/*
 * Checks the name tables of two item enumerations in both directions, and what the lookups answer
 * for values and names that are not in the tables. The lookups depend on module state shared by
 * the whole test process. The test that takes the module down therefore does so through a scoped
 * guard, and the other tests count on the module already running when they start.
 */
#include "items/media_elem_type.h"

#include <gtest/gtest.h>

using media::MediaElemType;
using media::PhonoElemType;

namespace {

// Takes the item module down for one test and brings it back, as the last and next library reference do.
class ModuleDown
{
public:
    ModuleDown() { media::impl::term_module_media_elem(); }
    ~ModuleDown() { media::impl::init_module_media_elem(); }
};

}  // namespace

TEST(MediaElemType, NamesEveryListedValueBothWays)
{
    const struct
    {
        MediaElemType value;
        const wchar_t* name;
    } kinds[] = {
        {MediaElemType::Invalid, L"Invalid"},
        {MediaElemType::Pause, L"Pause"},
        {MediaElemType::Phono, L"Phono"},
        {MediaElemType::Movie, L"Movie"},
    };
    for (const auto& c : kinds) {
        EXPECT_EQ(media::MediaElemTypeToName(c.value), c.name);
        EXPECT_EQ(media::MediaElemTypeNameToEnum(c.name), c.value) << c.name;
    }
    const struct
    {
        PhonoElemType value;
        const wchar_t* name;
    } categories[] = {
        {PhonoElemType::Undefined, L"Undefined"}, {PhonoElemType::Commercials, L"Commercials"},
        {PhonoElemType::Jingles, L"Jingles"},     {PhonoElemType::Music, L"Music"},
        {PhonoElemType::Program, L"Program"},     {PhonoElemType::News, L"News"},
    };
    for (const auto& c : categories) {
        EXPECT_EQ(media::PhonoElemTypeToName(c.value), c.name);
        EXPECT_EQ(media::PhonoElemTypeNameToEnum(c.name), c.value) << c.name;
    }
}

TEST(MediaElemType, UnlistedValuesHaveTheEmptyNameAndUnknownNamesReadAsZero)
{
    // The casts are needed because no enumerator has these values. Their name is the empty string,
    // not "Invalid", so a caller can tell an unlisted value from the listed Invalid.
    for (unsigned v : {1u, 2u, 5u, 15u, 17u}) {
        EXPECT_EQ(media::MediaElemTypeToName(static_cast<MediaElemType>(v)), L"") << v;
    }
    EXPECT_EQ(media::PhonoElemTypeToName(static_cast<PhonoElemType>(6)), L"");
    // Names match exactly: other case or a space at either end makes a name unknown. The answer is
    // the same as for the name "Invalid".
    for (const wchar_t* name : {L"phono", L"Phono ", L" Phono", L"PHONO", L""}) {
        EXPECT_EQ(media::MediaElemTypeNameToEnum(name), MediaElemType::Invalid) << name;
    }
    for (const wchar_t* name : {L"news", L"News ", L""}) {
        EXPECT_EQ(media::PhonoElemTypeNameToEnum(name), PhonoElemType::Undefined) << name;
    }
}

TEST(MediaElemType, FallsBackWhileTheModuleIsDown)
{
    {
        ModuleDown down;
        EXPECT_EQ(media::MediaElemTypeToName(MediaElemType::Pause), L"Invalid");
        // With the module up this value has the empty name; while it is down the fallback is the
        // same whatever the value.
        EXPECT_EQ(media::MediaElemTypeToName(static_cast<MediaElemType>(1)), L"Invalid");
        EXPECT_EQ(media::PhonoElemTypeToName(PhonoElemType::News), L"Undefined");
        EXPECT_EQ(media::MediaElemTypeNameToEnum(L"Movie"), MediaElemType::Invalid);
        EXPECT_EQ(media::PhonoElemTypeNameToEnum(L"Music"), PhonoElemType::Undefined);
    }
    EXPECT_EQ(media::MediaElemTypeToName(MediaElemType::Movie), L"Movie");
}

// Jingles differs from the Undefined fallback, so the lookup would fail if the module had not been
// started.
TEST(MediaElemType, ModuleIsRegisteredWithTheLibrary)
{
    // Nothing here starts the module by hand: the library's own list must have run it through its slot.
    EXPECT_EQ(media::PhonoElemTypeNameToEnum(L"Jingles"), PhonoElemType::Jingles);
}
