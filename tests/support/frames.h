// Frames built field by field, for tests that feed a reader or a channel raw bytes.
#pragma once

#include <cstdint>

#include "protocol/frame.h"

namespace dovan::test {

inline FrameHeader frame_header(std::uint8_t type, std::uint8_t flags, std::uint32_t seq, std::uint32_t payload_len) {
    FrameHeader h;
    h.type = type;
    h.flags = flags;
    h.seq = seq;
    h.payload_len = payload_len;
    return h;
}

// The header alone, as it goes on the wire.
inline Bytes header_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t seq, std::uint32_t payload_len) {
    const auto head = write_header(frame_header(type, flags, seq, payload_len));
    return Bytes(head.begin(), head.end());
}

// A whole frame: the header, then the body (with room for the tag when encrypted) of `fill`.
inline Bytes make_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t seq, std::uint32_t payload_len,
                        std::uint8_t fill = 0xA5) {
    Bytes f = header_bytes(type, flags, seq, payload_len);
    f.resize(frame_header(type, flags, seq, payload_len).frame_len(), fill);
    return f;
}

}  // namespace dovan::test
