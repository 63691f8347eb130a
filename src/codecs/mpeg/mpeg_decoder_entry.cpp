#include "codecs/mpeg/mpeg_decoder_entry.h"

extern "C" {

void InitMP3tables(void)
{
    // Builds nothing since libmpg123 1.27, which makes its tables itself; older versions need the call.
    mpg123_init();
}

void TermMP3tables(void)
{
    mpg123_exit();
}

int decode_reset_input_(mpg123_handle* decoder)
{
    if (decoder == nullptr) {
        return MPG123_BAD_HANDLE;
    }
    // Closing drops the fed bytes and the frame state but keeps the handle's parameters.
    const int closed = mpg123_close(decoder);
    if (closed != MPG123_OK) {
        return closed;
    }
    return mpg123_open_feed(decoder);
}

}  // extern "C"
