/*
 * Creates encoders by layer and keeps the references that hold each encoder library's static
 * tables built. A file-level object takes one reference on both libraries before main, so encoders
 * made later find the tables ready.
 */
#include "codecs/mpeg/mpeg_encoder.h"

#include "codecs/mpeg/mpeg_encoder_impl.h"
#include "codecs/mpeg/mpeg_lame_entry.h"
#include "codecs/mpeg/mpeg_twolame_entry.h"

#include <cmath>

namespace MPEG {

sync::SingleInitAndSingleTerm encoder2_initerm_singleton;
sync::SingleInitAndSingleTerm encoder3_initerm_singleton;

void init_encoder2()
{
    encoder2_initerm_singleton.CallOnceFirstTime([] { twolame_init_statics(); });
}

void term_encoder2()
{
    encoder2_initerm_singleton.CallOnceLastTime([] {});
}

void init_encoder3()
{
    encoder3_initerm_singleton.CallOnceFirstTime([] { lame_init_tables(); });
}

void term_encoder3()
{
    encoder3_initerm_singleton.CallOnceLastTime([] {});
}

EncoderLibraryInitTerm::EncoderLibraryInitTerm()
{
    init_encoder2();
    init_encoder3();
}

EncoderLibraryInitTerm::~EncoderLibraryInitTerm()
{
    term_encoder3();
    term_encoder2();
}

namespace {

// The singletons above are constant-initialised, so they exist before this runs.
const EncoderLibraryInitTerm libraries_before_main;

}  // namespace

double EffectiveScale(double scale)
{
    // The tolerance absorbs rounding: 1.0000005 gives 1.0, while 1.00001 passes unchanged.
    if (scale == 0 || std::fabs(scale - 1.0) <= 1e-6f) {
        return 1.0;
    }
    return scale;
}

std::unique_ptr<Encoder> Encoder::Create(const EncoderSettings& settings)
{
    std::unique_ptr<Encoder> encoder;
    if (settings.Layer == 2) {
        // Refusing the rate before construction means that no library reference is taken for it.
        if (!settings.CheckSampleFrequency() || settings.SampleRate < 16000) {
            return nullptr;
        }
        encoder = std::make_unique<implEncoderLayer2>(settings);
    } else if (settings.Layer == 3) {
        encoder = std::make_unique<implEncoderLayer3>(settings);
    } else {
        return nullptr;
    }
    // On failure the unique_ptr destroys the encoder, whose destructor gives its library reference
    // back, so callers get an open stream or nothing.
    if (encoder->InitStream() != EncodeOk) {
        return nullptr;
    }
    return encoder;
}

}  // namespace MPEG
