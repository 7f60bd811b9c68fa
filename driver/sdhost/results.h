// Result codes: how every operation reports, from a card command up to the
// request that asked for it. The value of SD_CARD::Result; the controller's
// error bits 1..127 (bits 0..6 of the buffer status) are results too.
#ifndef DRIVER_SDHOST_RESULTS_H
#define DRIVER_SDHOST_RESULTS_H

#include "platform/scsiport.h"

constexpr SHORT RESULT_OK = 0;
constexpr SHORT RESULT_NOT_READY = -2;
constexpr SHORT RESULT_INVALID = -3;
constexpr SHORT RESULT_BAD_LENGTH = -4;
constexpr SHORT RESULT_PROTECTED = -5;
constexpr SHORT RESULT_TIMEOUT = -6;
constexpr SHORT RESULT_NO_RESPONSE = -8;
constexpr SHORT RESULT_CARD_BUSY = -16;
constexpr SHORT RESULT_MEDIUM_CHANGED = -17;  // the card was exchanged and the system not yet told
constexpr SHORT RESULT_OUT_OF_RANGE = -18;    // the blocks run past the card's last block
// An operation code the disk does not know. Clients tell "not supported"
// from other refusals by its additional sense code (and fall back to
// commands they can do without), so it has a code of its own.
constexpr SHORT RESULT_INVALID_OPCODE = -20;
constexpr SHORT RESULT_GEOMETRY = 4096;

#endif  // DRIVER_SDHOST_RESULTS_H
