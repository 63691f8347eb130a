#include "media/library_init.h"
#include "media/media_format.h"

#include "common/single_init.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string trace;
bool failThird = false;

template <char Name> void Init()
{
    if (Name == 'c' && failThird) {
        throw std::bad_alloc();
    }
    trace += Name;
}
template <char Name> void Term()
{
    trace += static_cast<char>(Name - 'a' + 'A');
}

constexpr media::impl::ModuleInitTerm table[] = {
    {Init<'a'>, Term<'a'>}, {Init<'b'>, Term<'b'>}, {Init<'c'>, Term<'c'>}, {Init<'d'>, Term<'d'>}};

}  // namespace

TEST(MediaLibraryInit, InitialisesInOrderAndTerminatesInReverse)
{
    trace.clear();
    failThird = false;
    media::impl::InitModules(table);
    media::impl::TermModules(table);
    EXPECT_EQ(trace, "abcdDCBA");
}

TEST(MediaLibraryInit, ThrowingModuleUndoesTheOthersAndFreesTheLockForARetry)
{
    // The same path the library's own guard takes: a failed first reference must leave it ready for the next.
    sync::SingleInitAndSingleTerm guard;
    trace.clear();
    failThird = true;
    EXPECT_THROW(guard.CallOnceFirstTime([] { media::impl::InitModules(table); }), std::bad_alloc);
    EXPECT_EQ(trace, "abBA");

    trace.clear();
    failThird = false;
    guard.CallOnceFirstTime([] { media::impl::InitModules(table); });
    EXPECT_TRUE(guard.CallOnceLastTime([] { media::impl::TermModules(table); }));
    EXPECT_EQ(trace, "abcdDCBA");
}

TEST(MediaLibraryInit, LookupsFallBackWhileAModuleIsDown)
{
    EXPECT_EQ(media::MediaTypeToName(media::MediaType::Audio), L"Audio");
    media::impl::term_module_media_format();
    EXPECT_EQ(media::MediaTypeToName(media::MediaType::Audio), L"Undefined");
    EXPECT_EQ(media::MediaTypeByName(L"Audio"), media::MediaType::Undefined);
    media::impl::init_module_media_format();
    EXPECT_EQ(media::MediaTypeByName(L"Video"), media::MediaType::Video);
}
