// How a number read with keep_number_text is held: its text as a binary value of this subtype, a
// kind that JSON text itself can never produce.
#pragma once

#include <cstdint>

namespace tavelin::json {

inline constexpr std::uint8_t kNumberTextSubtype = 'N';

}  // namespace tavelin::json
