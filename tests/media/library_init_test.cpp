#include "media/formats/media_format.h"
#include "media/library_init.h"

#include "common/threads/single_init.h"

#include <gtest/gtest.h>

#include <atomic>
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

namespace {

media::impl::ModuleSlots testSlots;

template <media::impl::ModuleSlot S> void SlotInit()
{
    testSlots.InitSlot(S);
}
template <media::impl::ModuleSlot S> void SlotTerm()
{
    testSlots.TermSlot(S);
}

using media::impl::ModuleSlot;

// Built-in modules a and b around two slots, the way the library's own list mixes them.
constexpr media::impl::ModuleInitTerm slotList[] = {
    {Init<'a'>, Term<'a'>},
    {SlotInit<ModuleSlot::MediaMetadata>, SlotTerm<ModuleSlot::MediaMetadata>},
    {SlotInit<ModuleSlot::MediaElem>, SlotTerm<ModuleSlot::MediaElem>},
    {Init<'b'>, Term<'b'>},
};

struct HookRun
{
    sync::SingleInitAndSingleTerm guard;
    void Up()
    {
        guard.CallOnceFirstTime([] { testSlots.Start(slotList); });
    }
    void Down()
    {
        guard.CallOnceLastTime([] { testSlots.Stop(slotList); });
    }
};

}  // namespace

TEST(MediaLibraryModuleSlots, RunsRegisteredSlotsInListOrderAndSkipsEmptyOnes)
{
    trace.clear();
    failThird = false;
    testSlots.Register(ModuleSlot::MediaElem, {Init<'e'>, Term<'e'>});
    HookRun run;
    run.Up();
    run.Up();
    EXPECT_EQ(trace, "aeb");

    // Registered while up: set up at once, torn down with the rest in slot order.
    testSlots.Register(ModuleSlot::MediaMetadata, {Init<'m'>, Term<'m'>});
    EXPECT_EQ(trace, "aebm");
    run.Down();
    EXPECT_EQ(trace, "aebm");
    run.Down();
    EXPECT_EQ(trace, "aebmBEMA");
    EXPECT_FALSE(testSlots.IsUp());

    // The next first reference runs every filled slot again.
    trace.clear();
    run.Up();
    EXPECT_EQ(trace, "ameb");
    run.Down();
    EXPECT_EQ(trace, "amebBEMA");

    testSlots.Register(ModuleSlot::MediaMetadata, {});
    testSlots.Register(ModuleSlot::MediaElem, {});
}

TEST(MediaLibraryModuleSlots, ThrowingSlotLeavesTheLibraryDown)
{
    trace.clear();
    failThird = true;
    testSlots.Register(ModuleSlot::MediaElem, {Init<'c'>, Term<'c'>});
    HookRun run;
    EXPECT_THROW(run.Up(), std::bad_alloc);
    EXPECT_EQ(trace, "aA");
    EXPECT_FALSE(testSlots.IsUp());

    // Once the module can start, the next reference brings the whole library up.
    trace.clear();
    failThird = false;
    run.Up();
    EXPECT_TRUE(testSlots.IsUp());
    run.Down();
    EXPECT_EQ(trace, "acbBCA");
    testSlots.Register(ModuleSlot::MediaElem, {});
}

TEST(MediaLibraryModuleSlots, LateRegistrationThatThrowsLeavesTheSlotEmpty)
{
    trace.clear();
    failThird = false;
    HookRun run;
    run.Up();
    failThird = true;
    EXPECT_THROW(testSlots.Register(ModuleSlot::MediaElem, {Init<'c'>, Term<'c'>}), std::bad_alloc);
    failThird = false;
    run.Down();
    EXPECT_EQ(trace, "abBA");
}

namespace {

std::atomic<int> realModuleUp{0};

}  // namespace

TEST(MediaLibraryModuleSlots, LibraryRunsALateModuleAtOnce)
{
    // The tests hold the library from static objects, so it is up here.
    media::impl::RegisterModule(
        ModuleSlot::BufferPreloader, [] { ++realModuleUp; }, [] { --realModuleUp; });
    EXPECT_EQ(realModuleUp, 1);
}
