// Business messages by wire type: one row each says how the body is decoded, what the user
// reads when that fails, and which feature module receives the result. Adding a message a
// module should hear is one row here; the engine decodes it and the module set routes it by
// the row's module name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "session/engine_types.h"

namespace dovan {

struct BusinessRoute {
    std::uint8_t wire_type = 0;
    // The errors name the wire type first ("…(0x61)…").
    bool type_in_errors = false;
    // Turns the envelope's body into the message event; on failure, sets `error` to the
    // decoder's own text. None: the engine applies rules of its own to this type (clipboard
    // size, file bookkeeping) and raises its own events, which the module set routes by kind.
    std::optional<AppEvent> (*decode)(std::uint8_t wire_type, ByteView body, std::string& error) = nullptr;
    // What the user reads when the envelope or the body cannot be decoded: `{}` is the cause.
    const char* envelope_error = "";
    const char* body_error = "";
    // The receiving module's name (Feature::name()); empty on rows the engine handles.
    std::string_view module;
};

std::span<const BusinessRoute> business_routes();
// Null for a type no row names.
const BusinessRoute* find_business_route(std::uint8_t wire_type);

}  // namespace dovan
