// The user's choice of battery over promptness: MARLUNE_IDLE_PAUSE_MS, read once when the loop
// starts, asks for a pause after every cycle whose first sample is none. Unset, the loop asks
// again at once, as it always has.
#pragma once

#include <chrono>

namespace marlune {

// The pause that MARLUNE_IDLE_PAUSE_MS asks for: zero when it is unset or "0"; its value for a
// number of milliseconds from 1 to 10000 written in decimal digits alone. Any other value is
// refused with one line on standard error and gives zero.
std::chrono::milliseconds idle_pause_from_environment();

}  // namespace marlune
