/*
 * Brings the media library's module tables up and down as one ordered list. StartLibrary and
 * StopLibrary hand the fixed list to moduleSlots, which runs it under its lock. The first ten
 * entries call their modules directly; the last five look up whatever pair a higher area has put
 * into the slot. A pair registered before start-up is merely stored, while one registered with the
 * library up is run at once.
 */
#include "media/library_init.h"

#include <array>

namespace media::impl {

// Constant-initialised: valid before the first static constructor of any file and after the last
// static destructor.
constinit sync::SingleInitAndSingleTerm singlecall_proxy;

constinit ModuleSlots moduleSlots;

namespace {

// Gives a slot the plain function pointer the table needs; the slot's content is read when the
// list runs, so later registrations still count.
template <ModuleSlot S> void InitSlot()
{
    moduleSlots.InitSlot(S);
}

template <ModuleSlot S> void TermSlot()
{
    moduleSlots.TermSlot(S);
}

// Order of initialisation; termination runs from the bottom up.
constexpr std::array<ModuleInitTerm, 15> modules{{
    {init_module_media_format, term_module_media_format},
    {init_module_audio_format, term_module_audio_format},
    {init_module_audio_format_mpeg1, term_module_audio_format_mpeg1},
    {init_module_color_space, term_module_color_space},
    {init_module_video_codec_type, term_module_video_codec_type},
    {init_module_raster_image_layout, term_module_raster_image_layout},
    {init_module_video_format, term_module_video_format},
    {init_module_audio_buffer, term_module_audio_buffer},
    {init_module_video_buffer, term_module_video_buffer},
    {init_module_gain_type, term_module_gain_type},
    {InitSlot<ModuleSlot::MediaMetadata>, TermSlot<ModuleSlot::MediaMetadata>},
    {InitSlot<ModuleSlot::MediaElem>, TermSlot<ModuleSlot::MediaElem>},
    {InitSlot<ModuleSlot::MediaElemBlock>, TermSlot<ModuleSlot::MediaElemBlock>},
    {InitSlot<ModuleSlot::MediaFileFactory>, TermSlot<ModuleSlot::MediaFileFactory>},
    {InitSlot<ModuleSlot::BufferPreloader>, TermSlot<ModuleSlot::BufferPreloader>},
}};

}  // namespace

void InitModules(std::span<const ModuleInitTerm> table)
{
    // Counts the modules that are up. If table[2] throws, done is still 2, so entries 1 and 0 are
    // terminated and the failed one is not.
    size_t done = 0;
    try {
        for (; done < table.size(); ++done) {
            table[done].init();
        }
    } catch (...) {
        TermModules(table.first(done));
        throw;
    }
}

void TermModules(std::span<const ModuleInitTerm> table) noexcept
{
    // Testing before decrementing lets the unsigned index reach 0 without wrapping.
    for (size_t i = table.size(); i-- > 0;) {
        table[i].term();
    }
}

void ModuleSlots::Register(ModuleSlot slot, ModuleInitTerm module)
{
    // The module's functions run with this non-recursive mutex held, so they must not call
    // Register or IsUp.
    std::lock_guard lock(_lock);
    auto& entry = _slots[static_cast<std::size_t>(slot)];
    if (_up) {
        if (entry.term != nullptr) {
            entry.term();
        }
        // Emptied before init runs: should that throw, Stop would otherwise terminate the replaced
        // module a second time.
        entry = {};
        if (module.init != nullptr) {
            module.init();
        }
    }
    entry = module;
}

void ModuleSlots::Start(std::span<const ModuleInitTerm> list)
{
    std::lock_guard lock(_lock);
    InitModules(list);
    // Skipped when InitModules throws, so later registrations are again just stored.
    _up = true;
}

void ModuleSlots::Stop(std::span<const ModuleInitTerm> list) noexcept
{
    std::lock_guard lock(_lock);
    _up = false;
    TermModules(list);
}

bool ModuleSlots::IsUp()
{
    std::lock_guard lock(_lock);
    return _up;
}

// Takes no lock, because Start already holds it when the list arrives here.
void ModuleSlots::InitSlot(ModuleSlot slot) const
{
    const auto& entry = _slots[static_cast<std::size_t>(slot)];
    if (entry.init != nullptr) {
        entry.init();
    }
}

void ModuleSlots::TermSlot(ModuleSlot slot) const noexcept
{
    const auto& entry = _slots[static_cast<std::size_t>(slot)];
    if (entry.term != nullptr) {
        entry.term();
    }
}

void RegisterModule(ModuleSlot slot, void (*init)(), void (*term)())
{
    moduleSlots.Register(slot, {init, term});
}

void StartLibrary()
{
    moduleSlots.Start(modules);
}

void StopLibrary() noexcept
{
    moduleSlots.Stop(modules);
}

}  // namespace media::impl
