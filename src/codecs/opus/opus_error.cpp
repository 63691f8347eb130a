#include "codecs/opus/opus_error.h"

#include <opus.h>

namespace opus {

const char* ErrorException::what() const noexcept
{
    // The library's texts are static and cover every code, unknown ones included.
    return opus_strerror(_code);
}

}  // namespace opus
