#pragma once

#include "common/threads/single_init.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <span>

namespace media::impl {

// One reference on the media library's module tables (name dictionaries, the PCM layout table, buffer
// pools, the file factory). The first reference of the process builds them, the last one tears them
// down. Copies take references of their own; assignment leaves the counts alone.
// The counter of the library's references; defined with the module list.
extern sync::SingleInitAndSingleTerm singlecall_proxy;

// Start and stop of the whole module list: what the first and the last reference run.
void StartLibrary();
void StopLibrary() noexcept;

class LibraryInitTerm
{
public:
    LibraryInitTerm() { LibraryInit(); }
    LibraryInitTerm(const LibraryInitTerm&) { LibraryInit(); }
    LibraryInitTerm(LibraryInitTerm&&) { LibraryInit(); }
    LibraryInitTerm& operator=(const LibraryInitTerm&) { return *this; }
    LibraryInitTerm& operator=(LibraryInitTerm&&) { return *this; }
    ~LibraryInitTerm() { LibraryTerm(); }

    // Inline: media objects take and drop references all the time, and while others hold the library
    // that is one atomic operation.
    static void LibraryInit() { singlecall_proxy.CallOnceFirstTime(&StartLibrary); }
    static void LibraryTerm() noexcept { singlecall_proxy.CallOnceLastTime(&StopLibrary); }
};

// The set-up and tear-down of one module's tables. Each pair is defined by the module that owns the tables.
struct ModuleInitTerm
{
    void (*init)();
    void (*term)();
};

// Runs the initialisers in order. When one throws, the modules already set up are torn down again, in
// reverse order, and the exception passes on: the library is then either whole or not set up at all.
void InitModules(std::span<const ModuleInitTerm> modules);
// Runs the terminators in reverse order.
void TermModules(std::span<const ModuleInitTerm> modules) noexcept;

// Places in the initialisation list kept for modules of the areas built on the media library, in list
// order. Such a module registers from a static object in the file that owns it: a lower area never calls up.
enum class ModuleSlot : unsigned
{
    MediaMetadata,
    MediaElem,
    MediaElemBlock,
    MediaFileFactory,
    BufferPreloader,
};
inline constexpr std::size_t moduleSlotCount = 5;

// The registered modules and whether the list has run. Constant-initialised, so registrations from
// static objects work whatever order the files' static objects are built in.
class ModuleSlots
{
public:
    constexpr ModuleSlots() = default;
    ModuleSlots(const ModuleSlots&) = delete;
    ModuleSlots& operator=(const ModuleSlots&) = delete;

    // Fills a slot (a filled one is replaced). While the library is up the module is set up at once, under
    // the lock that guards the list; when its initialiser throws the slot stays empty and the exception
    // passes on.
    void Register(ModuleSlot slot, ModuleInitTerm module);
    // Runs a whole list under the lock; the library is up only when every initialiser succeeded.
    void Start(std::span<const ModuleInitTerm> list);
    void Stop(std::span<const ModuleInitTerm> list) noexcept;
    bool IsUp();

    // The list's entries for a slot: an empty slot does nothing. Called only from within Start and Stop.
    void InitSlot(ModuleSlot slot) const;
    void TermSlot(ModuleSlot slot) const noexcept;

private:
    std::mutex _lock;
    std::array<ModuleInitTerm, moduleSlotCount> _slots{};
    bool _up = false;
};

// Registers a module of a higher area in the media library's own list.
void RegisterModule(ModuleSlot slot, void (*init)(), void (*term)());

// For a static object in the file that owns a module.
struct ModuleRegistration
{
    ModuleRegistration(ModuleSlot slot, void (*init)(), void (*term)()) { RegisterModule(slot, init, term); }
};

void init_module_media_format();
void term_module_media_format();
void init_module_audio_format();
void term_module_audio_format();
void init_module_audio_format_mpeg1();
void term_module_audio_format_mpeg1();
void init_module_color_space();
void term_module_color_space();
void init_module_video_codec_type();
void term_module_video_codec_type();
void init_module_raster_image_layout();
void term_module_raster_image_layout();
void init_module_video_format();
void term_module_video_format();
void init_module_audio_buffer();
void term_module_audio_buffer();
void init_module_video_buffer();
void term_module_video_buffer();
void init_module_gain_type();
void term_module_gain_type();

// Every file that includes a media header holds the library for the life of the process, so the tables
// exist before main and outlast every static object of that file.
static LibraryInitTerm libmediaelem_library_static_initializer;

}  // namespace media::impl
