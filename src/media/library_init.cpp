#include "media/library_init.h"

#include "common/single_init.h"

#include <array>

namespace media::impl {

// Constant-initialised: valid before the first static constructor of any file and after the last
// static destructor.
constinit sync::SingleInitAndSingleTerm singlecall_proxy;

namespace {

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
    {init_module_media_metadata, term_module_media_metadata},
    {init_module_media_elem, term_module_media_elem},
    {init_module_media_elem_block, term_module_media_elem_block},
    {init_module_media_file_factory, term_module_media_file_factory},
    {init_module_buffer_preloader, term_module_buffer_preloader},
}};

}  // namespace

void InitModules(std::span<const ModuleInitTerm> table)
{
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
    for (size_t i = table.size(); i-- > 0;) {
        table[i].term();
    }
}

void LibraryInitTerm::LibraryInit()
{
    singlecall_proxy.CallOnceFirstTime([] { InitModules(modules); });
}

void LibraryInitTerm::LibraryTerm() noexcept
{
    singlecall_proxy.CallOnceLastTime([] { TermModules(modules); });
}

}  // namespace media::impl
