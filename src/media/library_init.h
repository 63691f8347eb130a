#pragma once

#include <span>

namespace media::impl {

// One reference on the media library's module tables (name dictionaries, the PCM layout table, buffer
// pools, the file factory). The first reference of the process builds them, the last one tears them
// down. Copies take references of their own; assignment leaves the counts alone.
class LibraryInitTerm
{
public:
    LibraryInitTerm() { LibraryInit(); }
    LibraryInitTerm(const LibraryInitTerm&) { LibraryInit(); }
    LibraryInitTerm(LibraryInitTerm&&) { LibraryInit(); }
    LibraryInitTerm& operator=(const LibraryInitTerm&) { return *this; }
    LibraryInitTerm& operator=(LibraryInitTerm&&) { return *this; }
    ~LibraryInitTerm() { LibraryTerm(); }

    static void LibraryInit();
    static void LibraryTerm() noexcept;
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
void init_module_media_metadata();
void term_module_media_metadata();
void init_module_media_elem();
void term_module_media_elem();
void init_module_media_elem_block();
void term_module_media_elem_block();
void init_module_media_file_factory();
void term_module_media_file_factory();
void init_module_buffer_preloader();
void term_module_buffer_preloader();

// Every file that includes a media header holds the library for the life of the process, so the tables
// exist before main and outlast every static object of that file.
static LibraryInitTerm libmediaelem_library_static_initializer;

}  // namespace media::impl
