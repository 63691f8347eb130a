// A packet's bytes as the frame decoders take them.
#pragma once

#include "media/buffers/aligned_memory_buffer.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace codec_test {

inline std::shared_ptr<media::AlignedMemoryBuffer> Payload(const std::vector<uint8_t>& bytes)
{
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    memory->SetDataSize(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(memory->GetMemoryPtr(), bytes.data(), bytes.size());
    }
    return memory;
}

}  // namespace codec_test
