// UTF-16 texts of the Dravon layer: interface paths and USB string
// descriptors. Unpaired surrogates decode to U+FFFD. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo::transport::dravon {

// UTF-16 code units as UTF-8 text (NUL units included as NUL characters).
std::string decode_utf16(std::u16string_view units);
// Little-endian UTF-16 bytes as UTF-8 text; an odd last byte is ignored.
std::string decode_utf16le(std::span<const std::uint8_t> bytes);
// UTF-8 text as UTF-16 code units (ill-formed bytes become U+FFFD).
std::u16string encode_utf16(std::string_view text);

}  // namespace tavo::transport::dravon
