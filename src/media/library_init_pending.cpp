// Module tables of parts of the media library that are not built yet. Whoever builds a module removes
// its two lines here and defines them beside the module's code.
#include "media/library_init.h"

namespace media::impl {

void init_module_media_metadata() {}
void term_module_media_metadata() {}
void init_module_media_elem() {}
void term_module_media_elem() {}
void init_module_media_elem_block() {}
void term_module_media_elem_block() {}
void init_module_media_file_factory() {}
void term_module_media_file_factory() {}
void init_module_buffer_preloader() {}
void term_module_buffer_preloader() {}

}  // namespace media::impl
