// The privacy lockdown switch, "QUINTAROS_PRIVACY_LOCKDOWN", read afresh at every call:
// unset, empty, or "0", "false", "off" (trimmed, any ASCII case) is off; anything else,
// blanks alone included, is on. Under lockdown no port mapping is made.
#pragma once

#include "types/environment.h"

namespace quintaros::node {

bool privacy_lockdown_enabled(const types::Environment& env);

}  // namespace quintaros::node
